// What server links ask of the session registry: name presence with the
// registry version, the records of the local users as a link sees them
// (`LinkUserRecord`), registered users a link does not know, the IPv6
// addresses of IPv6-only users, transfer notices, link speed changes and
// the leech demotion of the minimum-share sweep.
// Safe on any thread; each query holds the registry lock only while it
// reads and asks the share index after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "registry/link_user_record.h"
#include "registry/session_registry.h"

namespace brellix::registry {

// The console user carries `console_password`; a registered terminal, or
// one without a held password, the empty text; any other its held password
// in the encoded credential form.
LinkUserRecord build_link_user_record(const TerminalState& terminal, const HeldSecret& password,
                                      std::uint64_t extra, std::string_view console_password);

struct NamePresence {
  std::uint64_t version = 0;
  std::vector<std::uint8_t> codes;  // 0 unknown, 1 reserved only, 2 online
};
RegistryResult<NamePresence> name_presence_with_version(SessionRegistry& registry,
                                                        const std::vector<std::string>& names);
RegistryResult<std::uint64_t> registry_version(SessionRegistry& registry);
// With `require_observed`, TransferCountersUnavailable while a committed
// terminal has not reported its transfer counters yet; without it such a
// terminal's counters count as they stand (zero until its first report).
RegistryResult<std::vector<LinkUserRecord>> list_link_user_records(SessionRegistry& registry, std::size_t limit,
                                                                  bool require_observed = true);
RegistryResult<std::optional<LinkUserRecord>> link_user_record_of_name(SessionRegistry& registry,
                                                                       std::string_view name);
// The slavanap form of the password the terminal logged in with; none when
// no committed terminal has that key.
RegistryResult<std::optional<std::string>> encoded_login_password(SessionRegistry& registry, const SessionKey& key);
std::vector<LinkUserRecord> attach_share_counts(SessionRegistry& registry, std::vector<LinkUserRecord> records);
RegistryResult<NameMap<PeerAddress>> collect_online_ipv6_addresses(SessionRegistry& registry);

// Transfer notices of types 218 to 221 and the 8112 report.
struct TransferReport {
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::optional<std::uint16_t> reported_value_a;
  std::optional<std::uint16_t> reported_value_b;
};
enum class TransferEvent : std::uint8_t { DownloadStarted, DownloadFinished, UploadStarted, UploadFinished };
using TransferNotice = std::variant<TransferReport, TransferEvent>;

RegistryResult<void> apply_transfer_notice(SessionRegistry& registry, const SessionKey& key,
                                           const TransferNotice& notice);

RegistryResult<SpeedChangeOutcome> set_terminal_speed(SessionRegistry& registry, const SessionKey& key,
                                                      std::uint8_t speed);
// The actor must be a Moderator or above and the target below it; every
// failed check is ReservationNotFound.
RegistryResult<SpeedChangeOutcome> set_target_speed(SessionRegistry& registry, const SessionKey& actor,
                                                    const SessionKey& target, std::uint8_t speed);

enum class DemotionOutcome : std::uint8_t { Demoted, AlreadyLeech, Absent };
RegistryResult<DemotionOutcome> demote_terminal_to_leech(SessionRegistry& registry, const SessionKey& key);

}  // namespace brellix::registry
