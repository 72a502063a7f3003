// What most benchmarks set up before they time anything: a migrated main
// database in a fresh folder, and logged-in terminals over a registry whose
// queues the benchmark keeps and drains. Anything that cannot be set up ends
// the run at once (a benchmark over a half-built world measures nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "registry/user_egress.h"
#include "runtime/watch.h"
#include "settings/store/settings_control.h"

namespace brellix::bench {

// A migrated main database at `folder`/main.sqlite; with `server_name`, its
// settings are bootstrapped under that name too.
persistence::MainDatabase open_bench_database(const std::filesystem::path& folder,
                                              std::optional<std::string_view> server_name = std::nullopt);
std::shared_ptr<const persistence::MainDatabase> open_shared_bench_database(
    const std::filesystem::path& folder, std::optional<std::string_view> server_name = std::nullopt);

// An account id of zeros but `byte` at `index`.
registry::AccountId account_id(std::uint8_t byte, std::size_t index = 0);

registry::LoginRecord login_record(std::string nick, registry::UserLevel level = registry::kLevelUser,
                                   std::optional<registry::AccountId> account = std::nullopt);

// 10.<first>.x.y, distinct for each index below 62,500.
registry::PeerAddress indexed_address(std::uint8_t first, int index);

struct TerminalOptions {
  registry::PeerAddress address = registry::PeerAddress::v4(192, 0, 2, 1);
  std::uint64_t queue_bytes = 1ULL << 28;
  registry::SharedSecret password = nullptr;
};

// One logged-in terminal: what the benchmark reads its frames and close
// requests from.
struct Terminal {
  registry::SessionKey key;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close;
};

// Commits `login` as one more terminal of its nick.
Terminal log_in_terminal(registry::SessionRegistry& registry, registry::LoginRecord login,
                         const TerminalOptions& options = {});

// The channel member of a logged-in terminal: its nick, level and egress.
channels::ChannelMember channel_member(registry::SessionRegistry& registry, const registry::SessionKey& key);

// Joins the terminal to `channel` (made on its first join, while fewer than
// `max_channels` exist) and sets the channel's member limit.
void join_bench_channel(const channels::ChannelContext& channels, registry::SessionRegistry& registry,
                        const registry::SessionKey& key, std::string_view channel, std::uint16_t member_limit,
                        std::uint16_t max_channels = 100);

// Empties every terminal's queue.
void drain(std::vector<Terminal>& terminals);

// A registry with its remote-user table, egress and default settings, and
// the terminals logged in over it.
struct LocalUsers {
  // `lifecycle_sink`: where the registry reports logins and logouts (none:
  // nowhere).
  explicit LocalUsers(std::uint64_t max_payload = 8192,
                      std::shared_ptr<registry::SessionLifecycleSink> lifecycle_sink = nullptr);

  // A command runtime for server "srv" over these parts, in English; the
  // built runtime gets the registry and egress through `delivered`.
  features::CommandRuntimeBuilder runtime_builder() const;
  features::CommandRuntime delivered(const features::CommandRuntimeBuilder& builder) const;

  registry::SessionKey log_in(registry::LoginRecord login, const TerminalOptions& options = {});
  registry::SessionKey log_in(std::string nick, registry::UserLevel level = registry::kLevelUser) {
    return log_in(login_record(std::move(nick), level));
  }
  void drain() { bench::drain(terminals); }

  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote = registry::RemoteUserTable::create();
  std::shared_ptr<registry::UserEgress> egress;
  std::shared_ptr<settings::OpenNapSettingsControl> settings =
      std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
  std::vector<Terminal> terminals;
};

}  // namespace brellix::bench
