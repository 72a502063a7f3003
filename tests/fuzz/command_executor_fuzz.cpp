// The command executor on any client message a logged-in session forwards.
// One world is built once (a session registry and user egress, a migrated
// main.sqlite behind login authentication, a link relay that accepts every
// broadcast, the network executor with the services the commands tests
// give it) with one logged-in terminal per user level. Each input picks a
// forwarded message type, a sender level and the text flag, and its rest is
// the payload: the command is built the way the session's dispatch builds
// it (kind from the catalogue, the type's parser, the malformed rule) and
// run to its end. A reply frame list must be whole frames.
//
// Input: 2 bytes message-type selector (a forwarded type big-endian as it
// is, any other value picks one), 1 byte sender (level % 5, bit 7 the
// text flag), then the payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "fuzz_check.h"
#include "persistence/accounts/registration.h"
#include "persistence/connection_pool.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "registry/login_auth.h"
#include "registry/main_login_store.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "features/command/message_catalogue.h"
#include "settings/store/settings_control.h"
#include "testkit/command_services_stand_ins.h"

using namespace brellix;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

namespace {

// Accepts every broadcast; no linked server reports a user.
struct QuietRelay : features::LinkedServersPort {
  runtime::Awaitable<std::vector<features::LinkAttachedUser>> list_link_attached_users() override {
    co_return std::vector<features::LinkAttachedUser>{};
  }
  runtime::Awaitable<bool> broadcast_privileged_command(std::uint16_t, std::string_view, protocol::SharedBytes,
                                                        protocol::Encoding, bool) override {
    co_return true;
  }
  runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_privileged_text(
      std::uint16_t, std::string_view, std::string_view, bool) override {
    co_return std::expected<void, features::LinkBroadcastError>{};
  }
};

struct Terminal {
  registry::SessionKey key;
  registry::OpenFlag open;
  registry::OutboundReceiver outbound;
  runtime::SoleWatchReceiver<bool> close_requests;
};

class World {
 public:
  World() {
    char pattern[] = "/tmp/brellix-fuzz-executor-XXXXXX";
    CHECK(::mkdtemp(pattern) != nullptr);
    dir_ = pattern;
    registry_ = registry::SessionRegistry::create();
    remote_users_ = registry::RemoteUserTable::create();
    egress_ = registry::UserEgress::create(registry_, remote_users_, 8192);
    settings_ = std::make_shared<settings::OpenNapSettingsControl>(settings::OpenNapSettingsRecord{});
    auto database = persistence::open_and_migrate_main_database(dir_ / "main.sqlite");
    CHECK(database.has_value());
    database_ = std::make_shared<const persistence::MainDatabase>(std::move(*database));
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
    auto store = std::make_shared<registry::MainLoginStore>(pool);
    auto auth = registry::LoginAuth::create({store, &scheduler_.blocking_pool(), 2, 2});
    CHECK(auth.has_value());
    login_auth_ = *auth;
    // Accounts for the targeted commands: a registered user, a moderator.
    register_account("WireUser", 1, 1);
    register_account("modder", 2, 2);

    features::CommandRuntimeBuilder b;
    b.server_name("srv").server_alias("alias").settings(settings_);
    b.locale(settings::ProtocolLocale::En).accounts(login_auth_, database_);
    auto runtime = features::with_listener_delivery(b.build(), egress_);
    runtime.link_relay = relay_;
    auto services = brellix::testing::stand_in_executor_services(runtime, scheduler_.blocking_pool(), *database_);
    executor_ = features::make_network_executor(std::move(runtime), std::move(services));

    for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
      auto row = features::catalogue_row(static_cast<std::uint16_t>(type));
      if (row && row->entry.forwarding != features::Forwarding::ShareWait) types_.push_back(static_cast<std::uint16_t>(type));
    }
    CHECK(!types_.empty());
  }

  void run(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const auto selector = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::uint16_t type = std::binary_search(types_.begin(), types_.end(), selector)
                                   ? selector
                                   : types_[selector % types_.size()];
    const auto level = static_cast<registry::UserLevel>(data[2] % 5);
    const protocol::Encoding encoding = protocol::text_encoding((data[2] & 0x80) != 0);
    const std::string_view payload(reinterpret_cast<const char*>(data + 3), size - 3);

    Terminal& sender = terminal(level, encoding);
    auto entry = features::catalogue_row(type)->entry;
    protocol::Message message{type, protocol::SharedBytes::copy_of(payload)};

    // The session dispatch's construction of a forwarded command.
    auto read = features::read_catalogued(entry, message, encoding);
    if (!read) return;
    const Kind kind = read->kind;
    SessionCommand command;
    command.kind = kind;
    command.session = sender.key;
    command.message = message;
    command.encoding = encoding;
    command.parsed = std::move(read->parsed);
    const bool refused = kind == Kind::RefusedPayload;
    if (refused) {
      command.message.payload = {};
      command.parsed.reset();
    }
    if (type == 10112) command.request_time = 1'700'000'000;

    auto end = scheduler_.block_on(executor_->execute_session_command(std::move(command)));
    CHECK(end.has_value());
    // The answer in the form the session would wait for.
    if (entry.forwarding == features::Forwarding::Membership && !refused) {
      if (auto reply = session_command::answer_as<session_command::MembershipReply>(std::move(*end))) {
        check_frames(reply->frames);
      }
    } else if (auto list = session_command::answer_as<session_command::FrameList>(std::move(*end))) {
      check_frames(*list);
    }
    for (auto& terminal : terminals_) drain(terminal);
  }

 private:
  static void check_frames(const registry::EncodedFrames& list) {
    for (const auto& frame : list) {
      std::string_view cursor = frame.view();
      while (!cursor.empty()) CHECK(protocol::split_frame(cursor).has_value());
    }
  }
  static void drain(std::optional<Terminal>& terminal) {
    if (!terminal) return;
    while (auto item = terminal->outbound.try_receive()) {
    }
  }

  void register_account(std::string name, std::int64_t level, std::uint8_t id_byte) {
    persistence::AccountRegistration request;
    request.password = "oldpass1";
    request.username = std::move(name);
    request.level = level;
    request.new_id[0] = 0x42;
    request.new_id[15] = id_byte;
    request.created_by = "fuzz";
    request.last_set_by = "fuzz";
    CHECK(persistence::register_account(*database_, request).has_value());
  }

  // The live terminal of that level and text flag; a terminal that a
  // command killed, nuked or made leave is replaced by a new login.
  Terminal& terminal(registry::UserLevel level, protocol::Encoding encoding) {
    auto& slot = terminals_[static_cast<std::size_t>(level) * 2 + (encoding == protocol::Encoding::Utf8 ? 1 : 0)];
    if (slot) {
      auto snapshot = registry_->snapshot_session(slot->key);
      if (snapshot && *snapshot && (*snapshot)->identity().level == level) return *slot;
      (void)registry_->withdraw_terminal(slot->key);
      slot.reset();
    }
    registry::LoginRecord login;
    login.identity.nick = "lv" + std::to_string(static_cast<int>(level)) + (encoding == protocol::Encoding::Utf8 ? "u" : "c") +
                          std::to_string(++logins_);
    login.identity.level = level;
    login.identity.encoding = encoding;
    registry::refresh_mode_copies(login.identity);
    auto key = registry_->reserve_additional_terminal(registry::name_key(login.identity.nick),
                                                      registry::SessionId::random());
    CHECK(key.has_value());
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{registry::make_secret("loginpw1"), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(*key, std::move(login), std::move(egress), std::move(options));
    CHECK(open.has_value());
    slot.emplace(Terminal{*key, *open, std::move(outbound), std::move(close_requests)});
    return *slot;
  }

  std::filesystem::path dir_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_users_;
  std::shared_ptr<registry::UserEgress> egress_;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::LoginAuth> login_auth_;
  std::shared_ptr<QuietRelay> relay_ = std::make_shared<QuietRelay>();
  std::shared_ptr<session_command::CommandExecutor> executor_;
  std::vector<std::uint16_t> types_;
  std::optional<Terminal> terminals_[10];
  std::uint64_t logins_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and never destroyed: the scheduler's threads live as long as
  // the fuzzing process.
  static World* world = new World();
  world->run(data, size);
  return 0;
}
