// A command runtime over a real session registry and user egress, with
// terminals logged in by the test and the frames they received read back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/command/command_runtime.h"
#include "protocol/frame.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/watch.h"
#include "settings/store/settings_control.h"
#include "protocol/text_payload.h"

namespace brellix::features::testing {

struct RuntimeTerminal {
  registry::SessionKey key;
  registry::OpenFlag open;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

struct ReceivedFrame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const ReceivedFrame&, const ReceivedFrame&) = default;
  friend void PrintTo(const ReceivedFrame& frame, std::ostream* out) {
    *out << frame.type << " \"" << frame.payload << "\"";
  }
};

inline std::vector<ReceivedFrame> split_runtime_frames(const registry::EncodedFrames& frames) {
  std::vector<ReceivedFrame> out;
  for (const auto& frame : frames) {
    std::string_view cursor = frame.view();
    while (auto split = protocol::split_frame(cursor)) out.push_back({split->message_type, std::string(split->payload)});
  }
  return out;
}

// Everything queued so far, in order.
inline std::vector<ReceivedFrame> drain_runtime(RuntimeTerminal& terminal) {
  std::vector<ReceivedFrame> out;
  while (auto item = terminal.outbound.try_receive()) {
    std::visit(
        [&](auto& value) {
          if constexpr (requires { value.frames; }) {
            for (auto& frame : split_runtime_frames(value.frames)) out.push_back(std::move(frame));
          }
        },
        *item);
  }
  return out;
}

class EffectsTest : public ::testing::Test {
 protected:
  EffectsTest() {
    registry_ = registry::SessionRegistry::create();
    remote_users_ = registry::RemoteUserTable::create();
    egress_ = registry::UserEgress::create(registry_, remote_users_, 8192);
    settings_ = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
    set_console_name("Console-ab12cd34");
  }

  void set_console_name(std::string name) {
    auto guard = settings_->console_name.write();
    ASSERT_TRUE(guard);
    **guard = std::move(name);
  }

  CommandRuntimeBuilder builder() {
    CommandRuntimeBuilder b;
    b.server_name("srv").settings(settings_).locale(settings::ProtocolLocale::En);
    return b;
  }

  // The built runtime with the fixture's registry and delivery, handed over
  // as the bootstrap hands over the listener's.
  CommandRuntime delivered(const CommandRuntimeBuilder& b) { return with_listener_delivery(b.build(), egress_); }

  // Logs a terminal in; `mode` is the user-mode word (set bits exclude).
  // Terminals of one user share `account` (a multi-login needs one).
  RuntimeTerminal log_in(std::string nick, registry::UserLevel level, std::uint64_t mode = 0, protocol::Encoding encoding = protocol::Encoding::Cp932,
                      std::uint64_t byte_limit = 64 * 1024, std::optional<std::uint8_t> account = std::nullopt) {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.level = level;
    login.identity.user_mode = mode;
    login.identity.encoding = encoding;
    login.identity.muzzled = next_login_muzzled_;
    login.identity.capability_9320 = next_login_capability_9320_;
    registry::refresh_mode_copies(login.identity);
    if (account) {
      registry::AccountId id{};
      id[0] = *account;
      login.identity.account_id = id;
    }
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    EXPECT_TRUE(key);
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(byte_limit);
    // Every login holds the password it was made with.
    registry::AdmissionOptions options{registry::make_secret(nick + "-pass"),
                                       registry::PeerAddress::v4(192, 0, 2, 1), std::nullopt, 0, 0,
                                       std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    EXPECT_TRUE(open) << (open ? "" : registry::describe(open.error()));
    return RuntimeTerminal{*key, *open, std::move(outbound), std::move(close_requests)};
  }

  bool next_login_muzzled_ = false;
  // Whether the next terminals logged in were granted capability 9320.
  bool next_login_capability_9320_ = false;
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_;
};

}  // namespace brellix::features::testing
