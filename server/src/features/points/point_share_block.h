// The point share block: whether a low-level user who shares too few files
// or too little data is refused a search, a browse or a download, from the
// `searchBlock` or `browseQueueBlock` thresholds of the point settings and
// what the user's live terminals share. The check decides and reports the
// figures; the callers render the refusal.
// One call, one decision; the settings are read anew each time. The account
// lookups run on the blocking pool under the worker limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "settings/point_documents.h"

namespace brellix::features {

class ShareTotalsReader;

enum class PointBlockSelector : std::uint8_t { SearchBlock, BrowseQueueBlock };

struct PointBlockDecision {
  enum class Kind : std::uint8_t { NotBlocked, Undecided, BlockedFiles, BlockedSize, BlockedBoth };
  Kind kind = Kind::NotBlocked;
  // Figures of a blocked decision.
  std::uint64_t shared_files = 0;
  std::uint64_t required_files = 0;
  std::uint64_t shared_megabytes = 0;
  std::uint64_t required_megabytes = 0;

  bool blocked() const { return kind >= Kind::BlockedFiles; }
  friend bool operator==(const PointBlockDecision&, const PointBlockDecision&) = default;
};

// The thresholds applied to what a user shares (step by step, the
// required sizes saturating instead of overflowing).
PointBlockDecision decide_point_share_block(const settings::PointBlockSettings& block, ShareTotals shared);

// The check's answer when it is known without a wait: no database, no
// registry or store calls (undecided), points off or no threshold of the
// selected block on, read from the cached settings. None otherwise.
std::optional<PointBlockDecision> point_share_block_now(const features::CommandRuntime& runtime,
                                                        PointBlockSelector selector);

// The whole check for a session: no database, points off, no threshold of
// the selected block on, level Moderator and up, the exempt name, a friend
// account: not blocked; a failed read: undecided. `shares` reads the user's
// totals (none: undecided).
runtime::Awaitable<PointBlockDecision> check_point_share_block(features::CommandRuntime runtime,
                                                               registry::SessionKey key, PointBlockSelector selector,
                                                               std::optional<std::string> exempt_name,
                                                               ShareTotalsReader* shares);

// The search block for a user of a linked server, who has only a share
// count: points on, the `searchBlock` share-count rule on, level below
// Moderator and fewer files than the rule asks. A registered friend account
// is exempt; no account is not. Unreadable settings or a failed lookup let
// the search go on. The figures of a block: (shared files, required files).
struct RemoteSearchShortfall {
  std::uint64_t shared_files = 0;
  std::uint64_t required_files = 0;
};
runtime::Awaitable<std::optional<RemoteSearchShortfall>> check_remote_search_block(features::CommandRuntime runtime,
                                                                                   std::string nick,
                                                                                   std::uint64_t level,
                                                                                   std::uint64_t shared_files);

}  // namespace brellix::features
