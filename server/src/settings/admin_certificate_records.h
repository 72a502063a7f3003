// The stored state of the administration HTTPS certificate (section
// `admin_https`): the top record Stored and its nested records, read from the
// section's parsed JSON value. Every record skips keys it does not know.
// Integers that hold instants are kept as written.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/document_reader.h"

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

// Readers from a parsed value: an object by its keys, a list by position, any
// other kind "invalid type: {found}, expected struct {Name}". A list that ends
// early gives the fields left their absent-key values; a required one among
// them fails with "invalid length {its position}, expected struct {Name} with
// {n} elements".
DocumentResult<Stored> deserialize_stored_value(const JsonValue& value);
// The same from the stored text, which also refuses a key given twice in one
// object ("duplicate field `{key}`"): a parsed value would keep only one.
DocumentResult<Stored> deserialize_stored_text(std::string_view text);
DocumentResult<StoredCertificate> deserialize_stored_certificate_value(const JsonValue& value);
DocumentResult<StoredRemote> deserialize_stored_remote_value(const JsonValue& value);
DocumentResult<StoredRemoteState> deserialize_stored_remote_state_value(const JsonValue& value);
DocumentResult<StoredHost> deserialize_stored_host_value(const JsonValue& value);
DocumentResult<StoredResult> deserialize_stored_result_value(const JsonValue& value);

}  // namespace brellix::settings
