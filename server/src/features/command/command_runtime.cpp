#include "features/command/command_runtime.h"

#include "features/command/offline_write_window.h"
#include "settings/store/settings_control.h"

namespace brellix::features {

void ServerIdentityCell::set(std::string name) {
  std::lock_guard lock(mutex_);
  if (name == name_) return;
  name_ = std::move(name);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::string ServerIdentityCell::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

CommandRuntime clone_command_runtime(const CommandRuntime& runtime) {
  // Every member is a reference-counted handle, a small text or a plain
  // value: the copy takes references and copies texts, nothing else.
  CommandRuntime copy = runtime;
  if (copy.identity) {
    // The settings give one text for both the name and the alias.
    copy.server_name = copy.identity->name();
    copy.server_alias = copy.server_name;
  }
  return copy;
}

std::string read_console_name(const CommandRuntime& runtime) {
  if (!runtime.settings) return {};
  auto guard = runtime.settings->console_name.read();
  if (!guard) return {};
  return **guard;
}

std::shared_ptr<LinkedServersPort> read_link_relay(const CommandRuntime& runtime) { return runtime.link_relay.lock(); }

CommandRuntime with_listener_delivery(CommandRuntime runtime, std::shared_ptr<registry::UserEgress> delivery) {
  std::shared_ptr<registry::SessionRegistry> registry;
  // The delivery holds its registry for as long as it lives.
  if (delivery) registry = std::shared_ptr<registry::SessionRegistry>(delivery, &delivery->registry());
  runtime.registry = std::move(registry);
  runtime.egress = std::move(delivery);
  return runtime;
}

CommandRuntime with_shared_handle(CommandRuntime runtime, std::shared_ptr<const shares::ShareStore> store) {
  runtime.share_store = std::move(store);
  return runtime;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::server_name(std::string name) {
  runtime_.server_name = std::move(name);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::server_alias(std::string alias) {
  runtime_.server_alias = std::move(alias);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::identity(std::shared_ptr<ServerIdentityCell> cell) {
  runtime_.identity = std::move(cell);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::operator_notices(std::shared_ptr<std::atomic<bool>> wallop_server_bans) {
  runtime_.wallop_server_bans = std::move(wallop_server_bans);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::settings(std::shared_ptr<settings::OpenNapSettingsControl> settings) {
  runtime_.settings = std::move(settings);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::operation_log(observability::OperationRecorder log) {
  runtime_.operation_log = std::move(log);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::accounts(std::shared_ptr<registry::LoginAuth> login_auth,
                                                       std::shared_ptr<const persistence::MainDatabase> database) {
  runtime_.login_auth = std::move(login_auth);
  runtime_.database = std::move(database);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::live_changes(std::shared_ptr<LiveUserChanges> changes) {
  runtime_.live_changes = std::move(changes);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::password_deny_list(DenyListCheck check) {
  runtime_.password_deny_list = std::move(check);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::user_id_deny_list(DenyListCheck check) {
  runtime_.user_id_deny_list = std::move(check);
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::locale(settings::LiveProtocolLocale locale) {
  runtime_.locale = locale;
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::max_payload(std::uint64_t limit) {
  runtime_.max_payload = limit;
  return *this;
}

CommandRuntimeBuilder& CommandRuntimeBuilder::link_relay(std::weak_ptr<LinkedServersPort> relay) {
  runtime_.link_relay = std::move(relay);
  return *this;
}

CommandRuntime CommandRuntimeBuilder::build() const {
  CommandRuntime built = runtime_;
  if (!built.offline_writes) built.offline_writes = std::make_shared<OfflineWriteWindow>();
  return built;
}

}  // namespace brellix::features
