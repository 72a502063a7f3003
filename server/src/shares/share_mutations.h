// What the share writer does to `shares.sqlite` for one request, inside the
// transaction of the current round: admission of a spool under the share
// caps, writing and removing rows, the duplicate rule (one offered copy of a
// file name per owner across the owner's sessions, with promotion when the
// offered copy goes), the per-session totals of `share_counts`, the roots of
// shared files, and the removal of a whole session.
// Runs only on the writer's thread, on the writer's connection; nothing here
// begins, commits or rolls back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shares/share_connection.h"
#include "shares/share_error.h"
#include "shares/share_identity.h"
#include "shares/share_requests.h"

namespace brellix::shares {

// A session's visible count after a change; absent when its count row was
// deleted.
struct VisibleCountChange {
  ShareSessionIdentity identity;
  std::optional<std::uint64_t> count;
  friend bool operator==(const VisibleCountChange&, const VisibleCountChange&) = default;
};

// Threaded through the duplicate operations and the session removal.
struct VisibleAccumulator {
  std::vector<VisibleCountChange> changes;
  std::int64_t delta = 0;
};

struct ApplyOutcome {
  std::optional<ShareSessionIdentity> changed_session;
  std::vector<ShareRejection> rejected;
  std::vector<VisibleCountChange> visible_changes;
  OwnerKey removed_owner;  // null when none
  std::int64_t counted_delta = 0;
  std::int64_t visible_delta = 0;
};

using SessionCountMap = std::unordered_map<ShareSessionIdentity, std::uint64_t, ShareSessionIdentityHash>;
using SessionDeltaMap = std::unordered_map<ShareSessionIdentity, std::int64_t, ShareSessionIdentityHash>;

// What the batch loop hands in besides the request.
struct ApplyInputs {
  ShareLimits limits;
  const SessionCountMap* committed_session_counts = nullptr;
  const SessionDeltaMap* round_session_deltas = nullptr;
  std::uint64_t committed_counted_total = 0;
  std::int64_t round_counted_delta = 0;
};

std::expected<ApplyOutcome, ShareStoreError> apply_writer_request(ShareConnection& connection, ShareWriterBody& body,
                                                                  const ApplyInputs& inputs);

// The removed session's counted rows (duplicates included) and their bytes.
struct RemovalResult {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

std::expected<std::optional<std::int64_t>, ShareStoreError> select_session_key(ShareConnection& connection,
                                                                               const ShareSessionIdentity& identity);
std::expected<RemovalResult, ShareStoreError> remove_session_shares(ShareConnection& connection,
                                                                    const ShareSessionIdentity& identity,
                                                                    VisibleAccumulator& accumulator);

struct PromotedRow {
  std::int64_t session_key = 0;
  std::int64_t counted = 0;
  std::int64_t size = 0;
};

std::expected<void, ShareStoreError> adjust_duplicate_count(ShareConnection& connection,
                                                            const ShareSessionIdentity& identity,
                                                            std::int64_t files_delta, std::int64_t bytes_delta,
                                                            VisibleAccumulator& accumulator);
std::expected<void, ShareStoreError> apply_promoted_rows(ShareConnection& connection,
                                                         const std::vector<PromotedRow>& rows,
                                                         VisibleAccumulator& accumulator);
std::expected<std::string, ShareStoreError> read_session_owner(ShareConnection& connection, std::int64_t session_key);
std::expected<bool, ShareStoreError> probe_owner_siblings(ShareConnection& connection, std::string_view owner_key,
                                                          std::optional<std::int64_t> session_key);
std::expected<std::int64_t, ShareStoreError> insert_session_key(ShareConnection& connection,
                                                                const ShareSessionIdentity& identity,
                                                                std::string_view owner_key);

// The stored FNV-1a 64 hash of a file name: the same 64 bits as a signed
// integer.
std::int64_t filename_hash(std::string_view filename);

// Unix milliseconds of the wall clock, saturated; 0 before 1970.
std::int64_t share_now_ms();

}  // namespace brellix::shares
