// The share store's read queries besides the search: the watermark that
// bounds a paged search, one session's browse list, the sessions of a user
// holding a file, content roots, one file's size, and the counters kept in
// `share_counts`. Each lends a pooled reader, runs one statement (or one per
// 256 identities) and gives the reader back. Blocking: run them on the
// blocking pool; any number run side by side with each other and the writer.
// A failed query records its class in the store's health first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shares/share_error.h"
#include "shares/share_identity.h"
#include "shares/share_requests.h"
#include "shares/share_search.h"
#include "shares/share_store.h"

namespace brellix::shares {

struct ShareBrowseRow {
  std::uint64_t created_sequence = 0;
  std::string filename;
  std::uint64_t size = 0;
  std::int64_t media_class = 0;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> duration;
  friend bool operator==(const ShareBrowseRow&, const ShareBrowseRow&) = default;
};

// Visible files per session: one entry per session the store holds a count
// row for, in the order the sessions were asked.
using GenerationCounts = std::vector<std::pair<ShareSessionIdentity, std::uint64_t>>;
using BlockedCounts = std::unordered_map<ShareInstanceId, std::uint64_t, ShareInstanceIdHash>;

std::expected<std::uint64_t, ShareStoreError> read_share_watermark(const ShareStore& store);
std::expected<std::vector<ShareBrowseRow>, ShareStoreError> browse_shares(const ShareStore& store,
                                                                          const ShareSessionIdentity& session);
std::expected<std::vector<ShareSessionIdentity>, ShareStoreError> find_share_holders(const ShareStore& store,
                                                                                     std::string_view owner_key,
                                                                                     std::string_view filename);
std::expected<std::optional<ShareRoot>, ShareStoreError> find_holder_root(const ShareStore& store,
                                                                          std::string_view owner_key,
                                                                          std::string_view filename);
std::expected<ShareSearchPage, ShareStoreError> find_shares_by_root(const ShareStore& store, const ShareRoot& root,
                                                                    std::string_view asker_owner_key,
                                                                    std::uint64_t cursor, std::uint64_t limit);
std::expected<std::optional<std::uint64_t>, ShareStoreError> lookup_share_size(const ShareStore& store,
                                                                               const ShareSessionIdentity& session,
                                                                               std::string_view filename);
// Visible files per session; sessions without a count row are absent, and
// the others answer in the order asked.
std::expected<GenerationCounts, ShareStoreError> read_generation_counts(
    const ShareStore& store, const std::vector<ShareSessionIdentity>& sessions);
std::expected<ShareTotals, ShareStoreError> read_generation_totals(const ShareStore& store,
                                                                   const ShareSessionIdentity& session);
std::expected<ShareTotals, ShareStoreError> read_link_sync_totals(const ShareStore& store);
// Uncounted (blocked) shares per session instance.
std::expected<BlockedCounts, ShareStoreError> read_blocked_counts(const ShareStore& store);

// read_generation_counts for callers that must not fail: on failure writes
// "BRELLIX_SHARE_COUNT_DEGRADED read-share-counts error_id=..." and answers
// no counts at all.
std::optional<GenerationCounts> read_share_counts_or_log(const ShareStore& store,
                                                         const std::vector<ShareSessionIdentity>& sessions);

}  // namespace brellix::shares
