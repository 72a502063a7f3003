// Small operations the link connection code, the link writer, the initial
// synchronisation and the topology handling share: host and port texts,
// endpoint checks, joining texts, the end of an initial-synchronisation
// batch and the detaching of the part of a topology view that lies behind
// one server.
// Pure, or working on values their caller holds exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/codec/account_messages.h"

namespace brellix::links {

struct HostPort {
  std::string_view host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// "host:port" or "[host]:port"; the port 1 to 65,535 with an optional "+" and
// leading zeros. Nothing for an empty host, a bracketless host with another
// colon, or a bracketed host holding "]".
std::optional<HostPort> split_host_port(std::string_view text);

inline constexpr std::uint16_t kDefaultLinkPort = 8888;
struct LinkTargetText {
  std::string host;  // ASCII letters lower-cased
  bool valid = true;
  std::uint16_t port = kDefaultLinkPort;
  friend bool operator==(const LinkTargetText&, const LinkTargetText&) = default;
};
// The trimmed text, host before the first colon; of the port text at most
// five characters count. An unreadable or empty port is 8888; 65,536 and up
// is not valid.
LinkTargetText parse_link_target_text(std::string_view text);

// A copy of a non-empty text without control characters (below U+0020,
// U+007F to U+009F).
std::optional<std::string> check_endpoint_text(std::string_view text);

// a SP b, or whichever is not empty.
std::string join_with_space(std::string_view a, std::string_view b);

// The initial synchronisation's batch of registered-account preflight results
// and what it has gathered so far.
struct SyncNameRecord {
  std::uint8_t kind = 1;
  std::string first;
  std::string second;
  friend bool operator==(const SyncNameRecord&, const SyncNameRecord&) = default;
};
struct PendingNameEntry {
  std::string name;
  std::vector<SyncNameRecord> records;
};
struct SyncBatchState {
  std::vector<RegisteredAccountRecord> batch_accounts;
  std::vector<std::pair<std::string, std::string>> batch_pairs;  // (name, text)
  std::vector<RegisteredAccountRecord> accounts;
  std::vector<PendingNameEntry> pending_names;
};
// Empties the batch; with `keep` its accounts join the gathered ones and each
// pending entry whose name is 1 to 32 bytes without NUL, LF or CR gets one
// record {1, text, text} per pair of its lower-cased name.
void finish_sync_batch(SyncBatchState& state, bool keep);

// One server of a topology view, as the link topology keeps it per link.
struct TopologyServerRecord {
  std::string server_name;
  std::int32_t route_id = 0;
  std::int32_t parent_route_id = 0;
};
struct TopologyView {
  std::map<std::string, std::string, std::less<>> fallback_parents;  // link name -> server name
  std::map<std::string, std::vector<TopologyServerRecord>, std::less<>> servers;  // per link name
  std::uint64_t changes = 0;
  std::function<void()> notify_change;  // wakes one waiter, or the next wait
};
struct DetachedSubtree {
  std::vector<std::int32_t> route_ids;
  std::vector<std::pair<std::string, std::optional<std::string>>> servers;  // (name, parent name)
};
// Removes the server of `route_id` behind `link_name` and every server below
// it; nothing when the link has no such server.
std::optional<DetachedSubtree> detach_topology_subtree(TopologyView& view, std::string_view link_name,
                                                       std::int32_t route_id);

}  // namespace brellix::links
