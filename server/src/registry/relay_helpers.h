// Small single steps of the relayed-message handler, the ban commands, the
// link synchronisation and the browse brokering: strict number parsing,
// name-list tests under the channel-and-user name rule (1 to 32 bytes, no
// NUL, LF or CR, compared after ASCII lower-casing), elapsed-time text, the
// degraded-recipient fallback and the browse-plan checks.
// Pure functions, or short sections under the egress's plan lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/browse_responses.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"

namespace brellix::registry {

// Decimal with an optional leading "+"; none for anything else or above 65535.
std::optional<std::uint16_t> parse_optional_u16(const std::optional<std::string_view>& text);
// Decimal with an optional leading sign; none for anything else or out of range.
std::optional<std::int64_t> parse_optional_i64(const std::optional<std::string_view>& text);
// The parts before and after the first space.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(
    const std::optional<std::string_view>& text);

bool is_valid_list_name(std::string_view name);
// The name is valid and a valid entry equals it ignoring ASCII case.
bool list_contains_valid_name(const std::vector<std::string>* list, std::string_view name);
// The name is valid and its ASCII lower-cased form is not in `keys`.
bool valid_name_not_in_keys(const std::set<std::string>& keys, std::string_view name);

// The same test on a list the caller hands over (released afterwards);
// false without one.
bool record_list_contains_name(std::optional<std::vector<std::string>> list, std::string_view name);

// Owned copies of optional bytes (the shared buffer is released).
std::optional<std::string> copy_shared_bytes_to_vec(std::optional<protocol::SharedBytes> bytes);
std::optional<std::string> clone_optional_bytes(const std::optional<std::string_view>& bytes);

// Who a relayed command is about: its nick, whether it is a user of a
// linked server, and the 32-bit login value it carries.
struct TargetDescription {
  std::string nick;
  bool remote = false;
  std::optional<std::uint32_t> login_value;
  friend bool operator==(const TargetDescription&, const TargetDescription&) = default;
};
std::optional<TargetDescription> local_target_description(std::optional<SessionSnapshot> snapshot);
// Keeps a description the caller already has; otherwise the remote user of
// that name, when the table knows one.
std::optional<TargetDescription> remote_target_fallback(RemoteUserTable& remote_users, std::string_view name,
                                                        std::optional<TargetDescription> current);

// The second text when present, else the first.
std::string second_text_or_first(const std::pair<std::string, std::optional<std::string>>& texts);

// Whole milliseconds from `reference` to `at` (0 when before), or "-".
std::string format_elapsed_millis(std::chrono::steady_clock::time_point reference,
                                  const std::optional<std::chrono::steady_clock::time_point>& at);

// The recipients, or an empty list after logging a registry failure.
std::vector<RecipientRecord> recipients_or_empty(RegistryResult<std::vector<RecipientRecord>> recipients);

// Browse plans checked against the link pair expected to answer.
struct UnclaimedPlan {
  BrowseSource source;
  SessionKey asker;
  SessionSnapshot asker_snapshot;
};
std::optional<UnclaimedPlan> snapshot_unclaimed_plan(UserEgress& egress, std::string_view asker,
                                                     const BrowseLinkPair& pair);
// 0 the pair matches, 1 another pair, 2 no plan or the table failed.
std::uint8_t check_plan_link(UserEgress& egress, std::string_view asker, const BrowseLinkPair& pair);
// Queues the frame through the permit while the plan is still the given
// one and unclaimed and `still_valid` holds; true when sent.
bool write_plan_response(UserEgress& egress, std::string_view asker, const BrowseSource& source,
                         const BrowseLinkPair& pair, bool still_valid, OutboundPermit permit,
                         protocol::SharedBytes frame);

}  // namespace brellix::registry
