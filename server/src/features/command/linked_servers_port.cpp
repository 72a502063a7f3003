#include "features/command/linked_servers_port.h"

#include <utility>

namespace brellix::features {

namespace {

std::unexpected<LinkBroadcastError> unavailable() { return std::unexpected(LinkBroadcastError::RuntimeUnavailable); }

}  // namespace

std::string_view describe(LinkBroadcastError error) {
  switch (error) {
    case LinkBroadcastError::EncodingUnavailable: return "EncodingUnavailable";
    case LinkBroadcastError::PayloadTooLarge: return "PayloadTooLarge";
    case LinkBroadcastError::RuntimeUnavailable: return "RuntimeUnavailable";
  }
  return "RuntimeUnavailable";
}

runtime::Awaitable<std::vector<LinkAttachedUser>> LinkedServersPort::list_link_attached_users() {
  co_return std::vector<LinkAttachedUser>{};
}

runtime::Awaitable<bool> LinkedServersPort::broadcast_privileged_command(std::uint16_t, std::string_view,
                                                                         protocol::SharedBytes, protocol::Encoding,
                                                                         bool) {
  co_return true;
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkedServersPort::broadcast_privileged_text(
    std::uint16_t, std::string_view, std::string_view, bool) {
  co_return unavailable();
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkedServersPort::broadcast_privileged_target(
    std::string_view, std::string_view, std::uint32_t, std::uint8_t) {
  co_return unavailable();
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkedServersPort::broadcast_membership_to_links(
    bool, std::string_view, std::string_view, bool, bool) {
  co_return unavailable();
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkedServersPort::relay_message_to_links(
    std::uint16_t, std::string_view, std::string_view, std::vector<std::string>, bool) {
  co_return unavailable();
}

runtime::Awaitable<std::expected<void, LinkBroadcastError>> LinkedServersPort::relay_payload_to_links(
    std::uint16_t, std::string_view, protocol::SharedBytes, protocol::Encoding, std::size_t,
    std::vector<std::string>, bool) {
  co_return unavailable();
}

void LinkedServersPort::broadcast_channel_parts_blocking(std::vector<std::string>, std::string) {}

runtime::Awaitable<bool> LinkedServersPort::relay_wallop_to_links(std::uint32_t, std::string) { co_return false; }

runtime::Awaitable<bool> LinkedServersPort::relay_user_offline(std::string) { co_return false; }

runtime::Awaitable<LinkedSend> LinkedServersPort::relay_error_notice(std::uint8_t, std::string) {
  co_return LinkedSend::Unavailable;
}

runtime::Awaitable<LinkedSend> LinkedServersPort::broadcast_registered_account(links::RegisteredAccountRecord) {
  co_return LinkedSend::Unavailable;
}

std::optional<std::int32_t> LinkedServersPort::own_route(bool) const { return std::nullopt; }

runtime::Awaitable<std::optional<std::uint8_t>> LinkedServersPort::session_dialect(std::uint64_t) {
  co_return std::nullopt;
}

std::uint8_t LinkedServersPort::query_route_link_flag(std::uint32_t, std::uint64_t) { return 2; }

runtime::Awaitable<bool> LinkedServersPort::send_route_message(std::uint32_t, std::uint64_t, protocol::Message) {
  co_return false;
}

runtime::Awaitable<bool> LinkedServersPort::deliver_to_remote_user(std::string_view, std::uint32_t, std::uint64_t,
                                                                   protocol::Message) {
  co_return false;
}

runtime::Awaitable<void> LinkedServersPort::broadcast_wrapped(protocol::Message) { co_return; }

runtime::Awaitable<bool> LinkedServersPort::send_wrapped_to_session(std::uint64_t, protocol::Message) {
  co_return false;
}

std::uint8_t LinkedServersPort::query_server_link_flag(std::string_view) { return 2; }

runtime::Awaitable<bool> LinkedServersPort::send_server_message(std::string, protocol::Message) { co_return false; }

runtime::Awaitable<bool> LinkedServersPort::broadcast_to_links(protocol::Message) { co_return false; }

LinkedServersPort::SearchBroadcast LinkedServersPort::broadcast_search_to_links(const protocol::Message&) {
  return {};
}

bool LinkedServersPort::has_search_routes() { return true; }

bool LinkedServersPort::route_not_ready(std::uint32_t) { return false; }

runtime::Awaitable<std::vector<LinkedServerEntry>> LinkedServersPort::list_linked_servers() {
  co_return std::vector<LinkedServerEntry>{};
}

runtime::Awaitable<std::vector<LinkLag>> LinkedServersPort::list_lag() {
  co_return std::vector<LinkLag>{};
}

runtime::Awaitable<std::vector<PingRoute>> LinkedServersPort::list_ping_routes() {
  co_return std::vector<PingRoute>{};
}

runtime::Awaitable<std::vector<std::string>> LinkedServersPort::list_ping_all_targets() {
  co_return std::vector<std::string>{};
}

runtime::Awaitable<bool> LinkedServersPort::send_ping_all(std::vector<std::string>, std::uint32_t, std::string,
                                                          std::string) {
  co_return false;
}

runtime::Awaitable<bool> LinkedServersPort::send_server_ping(std::vector<std::string>, std::uint32_t) {
  co_return false;
}

runtime::Awaitable<std::optional<LinkControlAnswer>> LinkedServersPort::control_link(LinkControlKind, std::string) {
  co_return std::nullopt;
}

runtime::Awaitable<std::vector<LinkedServerLoad>> LinkedServersPort::linked_server_user_counts() {
  co_return std::vector<LinkedServerLoad>{};
}

void LinkedServersPort::user_changed(const registry::RemoteUserRecord&, const registry::RemoteUserRecord&) {}

}  // namespace brellix::features
