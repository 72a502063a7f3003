#include "registry/console_session.h"

#include "registry/link_users.h"
#include "registry/registry_impl.h"
#include "registry/session_cleanup.h"
#include "runtime/task_set.h"

namespace brellix::registry {
namespace {

LoginRecord console_login(std::string_view name, std::uint8_t link_speed, protocol::Encoding encoding) {
  LoginRecord login;
  auto& transfers = login.transfers.edit();
  transfers.reported_value_a = 0;
  transfers.reported_value_b = 0;
  transfers.transfers_observed = true;
  auto& id = login.identity;
  id.level = kLevelConsole;
  id.nick = std::string(name);
  id.client_info = "Console";
  id.login_value = 0;
  id.mode_wallop = 2;
  id.encoding = encoding;
  id.link_speed = link_speed;
  return login;
}

runtime::Awaitable<void> drain(OutboundReceiver receiver, std::shared_ptr<ConsoleChannelView> view, protocol::Encoding encoding) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (!item) break;
    if (view) view->accept(std::move(*item), encoding);
  }
}

}  // namespace

ConsoleSession::~ConsoleSession() = default;

std::expected<std::unique_ptr<ConsoleSession>, SessionRegistryError> start_console_session(
    std::shared_ptr<SessionRegistry> registry, std::string_view name, std::uint8_t link_speed, protocol::Encoding encoding,
    std::shared_ptr<ConsoleChannelView> view, boost::asio::any_io_executor executor, bool reported) {
  std::string user_key = name_key(name);
  SessionId id = SessionId::random();
  RegistryResult<SessionKey> reserved = std::unexpected(SessionRegistryError::LockPoisoned);
  {
    auto admission = registry->impl().admission_lock->lock();
    if (!admission) return std::unexpected(SessionRegistryError::LockPoisoned);
    reserved = registry->reserve_session_name(user_key, id);
  }
  if (!reserved) return std::unexpected(reserved.error());

  auto [egress, receiver, close, close_receiver] =
      make_terminal_egress(OutboundLimits::without_byte_limit(kConsoleQueueSlots));
  AdmissionOptions options{nullptr, PeerAddress{}, std::nullopt, 0, 0, std::nullopt, 0, std::nullopt, reported};
  auto committed = registry->commit_session(*reserved, console_login(name, link_speed, encoding), egress, options);
  if (!committed) {
    // Nothing is left behind: the reservation goes again.
    (void)recover_session_cleanup(*registry, *reserved, false);
    return std::unexpected(committed.error());
  }
  auto snapshot = registry->snapshot_session(*reserved);
  if (!snapshot || !*snapshot) return std::unexpected(SessionRegistryError::ReservationNotFound);

  auto session = std::unique_ptr<ConsoleSession>(new ConsoleSession());
  session->registry_ = std::move(registry);
  session->name_ = std::string(name);
  session->key_ = *reserved;
  session->terminal_.emplace(std::move(**snapshot));
  session->view_ = view;
  session->executor_ = executor;
  session->drain_ = std::make_unique<runtime::TaskSet>(executor);
  session->drain_->spawn(drain(std::move(receiver), std::move(view), encoding));
  return session;
}

std::expected<void, SessionRegistryError> rename_console_session(std::unique_ptr<ConsoleSession>& session,
                                                                 std::string_view name, std::uint8_t link_speed,
                                                                 protocol::Encoding encoding) {
  auto replacement =
      start_console_session(session->registry_, name, link_speed, encoding, session->view_, session->executor_);
  if (!replacement) return std::unexpected(replacement.error());
  std::unique_ptr<ConsoleSession> old = std::exchange(session, std::move(*replacement));
  (void)recover_session_cleanup(*old->registry_, old->key_, true);
  old->drain_.reset();
  return {};
}

std::expected<void, SessionRegistryError> set_console_link_speed(ConsoleSession& session, std::uint8_t link_speed) {
  auto changed = set_terminal_speed(session.registry(), session.key(), link_speed);
  if (!changed) return std::unexpected(changed.error());
  if (std::holds_alternative<SpeedTargetAbsent>(*changed)) {
    return std::unexpected(SessionRegistryError::ReservationNotFound);
  }
  return {};
}

}  // namespace brellix::registry
