// The stored state of the administration HTTPS certificate (section
// `admin_https`): the top record Stored and its nested records. Integers that
// hold instants are kept as written. Plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brellix::settings {

struct StoredCertificate {
  std::string host;  // the host name it was issued for
  std::string fingerprint;
  std::int64_t not_after = 0;
  std::int64_t received_at = 0;
  std::string chain;
  std::string key;
  bool operator==(const StoredCertificate&) const = default;
};

struct StoredRemote {
  std::string host;
  std::string status;
  std::optional<std::string> error;
  std::int64_t at = 0;
  bool operator==(const StoredRemote&) const = default;
};

// StoredRemote without its host: the remote state of one host.
struct StoredRemoteState {
  std::string status;
  std::optional<std::string> error;
  std::int64_t at = 0;
  bool operator==(const StoredRemoteState&) const = default;
};

struct StoredResult {
  std::string code;
  std::int64_t at = 0;
  bool operator==(const StoredResult&) const = default;
};

struct StoredHost {
  std::string host;
  std::optional<StoredCertificate> certificate;
  std::optional<StoredRemoteState> remote;
  std::optional<StoredResult> last_result;
  bool operator==(const StoredHost&) const = default;
};

// `certificate` and `remote` are the older single-host form, moved into
// `hosts` by the certificate service after reading.
struct Stored {
  bool enabled = false;
  std::optional<StoredCertificate> certificate;
  std::optional<StoredRemote> remote;
  std::vector<StoredHost> hosts;
  std::optional<StoredResult> last_result;
  std::int64_t last_check_at = 0;
  std::optional<std::int64_t> apply_not_before;
  std::vector<std::int64_t> requests;
  bool operator==(const Stored&) const = default;
};

}  // namespace brellix::settings
