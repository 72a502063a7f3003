#include "listener/listener_setup.h"

#include "settings/store/settings_control.h"

namespace brellix::listener {

std::expected<ListenerContext, PermitPoolTooLarge> make_listener_context(const settings::OpenNapSettings& settings,
                                                                         runtime::Clock& clock,
                                                                         std::size_t processors) {
  auto permits = ConnectionPermitPool::create(settings.max_sessions);
  if (!permits) return std::unexpected(permits.error());
  const std::uint64_t timeout_millis = settings::login_timeout_millis_saturating(settings.login_timeout);

  ListenerContext context;
  context.permits = *permits;
  context.prelogin = std::make_shared<PreloginCap>(
      [limit = std::uint64_t{settings.max_connections_per_ip}] { return limit; });
  context.keepalive = settings.tcp_keepalive;
  context.handler_slots = session_command::handler_slot_count(processors);

  ConnectionContext& connection = context.connection;
  connection.clock = &clock;
  connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(timeout_millis);
  connection.max_payload = static_cast<std::size_t>(settings.max_payload);
  connection.max_buffered = connection.max_payload + protocol::kFrameHeaderSize;
  connection.values = session::session_values_from(settings, session::physical_memory_bytes());
  connection.received_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  connection.sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  connection.tls_enabled = std::make_shared<std::atomic<bool>>(settings.open_nap_tls_enabled);
  if (context.permits) connection.close_gate = context.permits->close_gate();
  return context;
}

}  // namespace brellix::listener
