// The session's side of the hash extension: the queue of attach batches
// answered in arrival order, and the state of the periodic piece challenge.
// Owned by one session task.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/qeb/hash.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"

namespace brellix::session {

using protocol::qeb::HashRoot;

// Proof outcomes; the number is also the first number of a removed line.
enum class ProofOutcome : std::uint8_t { Ok = 0, Mismatch = 1, Absent = 2, Timeout = 3 };
// "ok", "mismatch", "absent", "timeout".
std::string_view outcome_text(ProofOutcome outcome);

struct HashChallenge {
  HashRoot root{};
  std::uint64_t piece = 0;
  std::uint64_t size = 0;
  runtime::SteadyTime sent_at{};
  runtime::SteadyTime reply_deadline{};
};

struct HashProofState {
  std::set<HashRoot> failed_roots;
  std::optional<HashChallenge> outstanding;
  std::optional<runtime::SteadyTime> next_due;
  std::chrono::seconds interval{60};
  std::chrono::seconds reply_timeout{10};

  // The reply deadline of the outstanding challenge, else the next due time.
  std::optional<runtime::SteadyTime> online_deadline() const {
    if (outstanding) return outstanding->reply_deadline;
    return next_due;
  }

  // Clears the challenge; the next is due one interval after it was sent,
  // or now when that is later. Answers the time it took.
  std::chrono::nanoseconds clear_challenge(runtime::SteadyTime now);
};

// The number of 16,384-byte pieces of a file (1 for size 0).
std::uint64_t piece_count(std::uint64_t size);

// One attach triple and what became of it.
struct HashAttachEntry {
  std::optional<std::string> file_name;                // kept for the answer line
  std::optional<protocol::qeb::AttachedFile> request;  // dropped when cancelled
  std::optional<std::uint16_t> rejection;              // none: undecided, later accepted
};

using AttachBatch = std::vector<HashAttachEntry>;

struct AttachQueue {
  std::list<AttachBatch> queued;
  std::optional<AttachBatch> in_progress;
  // The end of the spool flush started for the batch in progress.
  std::optional<runtime::OneshotReceiver<std::uint8_t>> flush_done;

  // The bytes of the file names of every queued or in-progress entry.
  std::uint64_t queued_bytes() const;

  // Every queued or in-progress entry for `raw_name` (all when nothing is
  // given) loses its request and is rejected with code 2.
  void cancel(const std::optional<std::string>& raw_name);
};

}  // namespace brellix::session
