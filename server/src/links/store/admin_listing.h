// The administration listing of linked servers: one page read
// in one read transaction with a search on the hostname and the table's read
// revision, every row in pages of 1000, and the management service's page
// operation with page tokens and the live state of each link. Passwords
// never leave the database: an item says only whether each one is set.
// Blocking; run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/store/linked_servers.h"

namespace brellix::links {

struct LinkedServerListItem {
  std::string hostname;
  std::string alias;
  std::string comment;
  std::optional<std::string> lan_override_ip;
  std::int64_t reconnect_seconds = 60;
  std::uint16_t port = 0;
  bool enabled = true;
  bool password_set = false;
  bool remote_password_set = false;
  bool password_authentication = true;
  bool auto_reconnect = true;
  bool redirect_target = true;
  CompressionMode compression_mode = CompressionMode::Auto;
  bool operator==(const LinkedServerListItem&) const = default;
};

struct LinkedServerPage {
  std::vector<LinkedServerListItem> items;
  std::string revision;  // "linked_servers:" + the read revision
  std::uint64_t total = 0;
};

// `after` is the (hostname, port) of the last item already shown. A limit
// of 0 or over INT64_MAX is InvalidInput.
LinkedServerResult<LinkedServerPage> list_linked_servers_page(
    const LinkedServerRepository& repo, std::optional<std::string_view> search,
    std::optional<std::pair<std::string_view, std::uint16_t>> after, std::uint64_t limit);
LinkedServerResult<std::vector<LinkedServerListItem>> list_all_linked_servers(const LinkedServerRepository& repo);

// The live state of one link as the link runtime reports it. Server-link
// synchronisation and supervision fills the provider; the shape of an entry
// is its own (an opaque, copyable record here).
struct LinkLiveState {
  std::string state;  // "connecting", "logging_in", "linked" or "linked_via"
  std::optional<std::string> announced_name;  // for "linked_via": the server it is reached through
  // What the server last reported of its users, while it is linked.
  std::optional<std::int64_t> users{};
  std::optional<std::int64_t> files{};
  std::optional<std::int64_t> bytes{};
  std::optional<std::uint64_t> connected_seconds{};  // since its link session began
  bool operator==(const LinkLiveState&) const = default;
};
// How a server's last link or link attempt ended: 0 unreachable, 1 refused,
// 2 authentication failed, 3 lost, 4 closed by the peer, 5 ended here.
struct LinkStatusSnapshot {
  std::map<std::string, LinkLiveState> live;                     // by endpoint key
  std::map<std::string, std::uint8_t, std::less<>> end_reasons;  // by ASCII-lower-cased host name
  bool operator==(const LinkStatusSnapshot&) const = default;
};

class LinkStatusProvider {
 public:
  virtual ~LinkStatusProvider() = default;
  // One snapshot of the live links; nullopt when the link runtime fails to answer.
  virtual std::optional<LinkStatusSnapshot> snapshot() const = 0;
};

inline constexpr std::string_view kNoLinkedServerRuntime = "no-linked-server-runtime";

struct LinkedServerManagementState {
  std::optional<LinkedServerRepository> repository;
  std::shared_ptr<const LinkStatusProvider> status;
};

struct LinkedServerPageToken {
  std::string revision;
  std::string cursor;
};

struct LinkedServerPageRequest {
  std::optional<LinkedServerPageToken> token;
  std::optional<std::string> search;
  std::uint16_t page_size = 50;  // never 0
};

struct LinkedServerAdminItem {
  LinkedServerListItem item;
  std::optional<LinkLiveState> live;
  std::optional<std::uint8_t> end_reason;  // while not live: how its last link ended, when known
};

struct LinkedServerAdminPage {
  std::vector<LinkedServerAdminItem> items;
  std::string revision;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
};

enum class LinkedServerPageFailure : std::uint8_t { Unavailable, StaleToken };

// hostname, TAB, port in five zero-padded digits.
std::string linked_server_cursor_text(std::string_view hostname, std::uint16_t port);

std::expected<LinkedServerAdminPage, LinkedServerPageFailure> linked_server_admin_page(
    const LinkedServerManagementState& state, const LinkedServerPageRequest& request);

}  // namespace brellix::links
