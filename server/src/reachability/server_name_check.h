// The server-name check: does the host name the server announces lead here
// from outside? Its IPv4 addresses are compared with the external IPv4
// address, its IPv6 addresses with this host's global IPv6 address. The last
// verdict of each family is kept so that a mismatch is logged once, when it
// appears.
// One `ServerNameCheckService` per process, shared by the administration's
// check and the external-address task. Its two verdict cells are mutexes of
// their own, taken one at a time (IPv6 released before IPv4 is taken); the
// compare with the old verdict happens under the cell's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/main_database.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "runtime/poisonable_mutex.h"
#include "runtime/scheduler.h"
#include "settings/store/ip_address.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::reachability {

enum class Ipv4Verdict : std::uint8_t { Match = 0, Mismatch = 1, Private = 2, Unresolved = 3, ExternalUnknown = 4 };
enum class Ipv6Verdict : std::uint8_t { Match = 0, Mismatch = 1, NoAaaa = 2, Stale = 3 };
inline constexpr std::uint8_t kNoVerdict = 255;

// "match", "mismatch", "private", "unresolved", "external_unknown".
std::string_view verdict_word(Ipv4Verdict verdict);
// "match", "mismatch", "no_aaaa", "stale".
std::string_view verdict_word(Ipv6Verdict verdict);

struct Ipv4NameCheck {
  std::string host;
  std::vector<std::uint32_t> resolved;  // distinct, in resolution order
  Ipv4Verdict verdict = Ipv4Verdict::Unresolved;
  std::optional<std::uint32_t> external;
  bool operator==(const Ipv4NameCheck&) const = default;
};

struct Ipv6NameCheck {
  std::vector<Ipv6Bytes> resolved;  // distinct, IPv4-mapped left out
  std::optional<Ipv6Bytes> local;   // the available local address
  Ipv6Verdict verdict = Ipv6Verdict::NoAaaa;
  bool operator==(const Ipv6NameCheck&) const = default;
};

struct ServerNameCheck {
  Ipv4NameCheck ipv4;
  std::optional<Ipv6NameCheck> ipv6;  // none when the IPv6 check does not apply
};

Ipv4NameCheck check_server_name_ipv4(std::string host, const std::optional<std::vector<settings::IpAddress>>& resolved,
                                     std::optional<std::uint32_t> external);
std::optional<Ipv6NameCheck> check_server_name_ipv6(const std::optional<std::vector<settings::IpAddress>>& resolved,
                                                    const LocalIpv6State& local);

// Looks a host name up; none when the lookup fails.
using HostResolver =
    std::function<runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>>(std::string host)>;

class ServerNameCheckService {
 public:
  ServerNameCheckService(persistence::MainDatabase database, std::shared_ptr<DetectedExternalAddress> external,
                         std::shared_ptr<LocalIpv6> ipv6, HostResolver resolver, runtime::BlockingPool* pool)
      : database_(std::move(database)),
        external_(std::move(external)),
        ipv6_(std::move(ipv6)),
        resolver_(std::move(resolver)),
        pool_(pool) {}

  const persistence::MainDatabase& database() const { return database_; }
  DetectedExternalAddress& external() const { return *external_; }
  LocalIpv6& ipv6() const { return *ipv6_; }
  const HostResolver& resolver() const { return resolver_; }
  runtime::BlockingPool& pool() const { return *pool_; }

  // Stores the new verdict (kNoVerdict for none) and answers the old one.
  std::uint8_t swap_ipv6_verdict(std::uint8_t verdict);
  std::uint8_t swap_ipv4_verdict(std::uint8_t verdict);

 private:
  persistence::MainDatabase database_;
  std::shared_ptr<DetectedExternalAddress> external_;
  std::shared_ptr<LocalIpv6> ipv6_;
  HostResolver resolver_;
  runtime::BlockingPool* pool_;
  runtime::PoisonableMutex<std::uint8_t> ipv6_verdict_{kNoVerdict};
  runtime::PoisonableMutex<std::uint8_t> ipv4_verdict_{kNoVerdict};
};

// Writes the change-only lines (see the source); true when one was written.
bool record_server_name_check(ServerNameCheckService& service, const ServerNameCheck& check);

// The whole check: loads the settings (none, and no cell touched, when they
// do not load), then as run_server_name_check_with.
// kept alive by: the caller, which holds the service for the whole check
runtime::Awaitable<std::optional<ServerNameCheck>> run_server_name_check(std::shared_ptr<ServerNameCheckService> service);

// With a loaded snapshot: the external address (the setting, else the
// detected one), the local IPv6 refresh, the name's resolution (an address
// literal is its own resolution), both checks and their record.
runtime::Awaitable<ServerNameCheck> run_server_name_check_with(std::shared_ptr<ServerNameCheckService> service,
                                                               settings::OpenNapSettings settings);

}  // namespace brellix::reachability
