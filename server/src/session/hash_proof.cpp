#include "session/hash_proof.h"

namespace brellix::session {

std::string_view outcome_text(ProofOutcome outcome) {
  switch (outcome) {
    case ProofOutcome::Ok: return "ok";
    case ProofOutcome::Mismatch: return "mismatch";
    case ProofOutcome::Absent: return "absent";
    case ProofOutcome::Timeout: return "timeout";
  }
  return "mismatch";
}

std::chrono::nanoseconds HashProofState::clear_challenge(runtime::SteadyTime now) {
  auto challenge = *outstanding;
  outstanding.reset();
  auto next = challenge.sent_at + interval;
  next_due = next > now ? next : now;
  return now - challenge.sent_at;
}

std::uint64_t piece_count(std::uint64_t size) {
  if (size == 0) return 1;
  return (size + protocol::qeb::kChunkSize - 1) / protocol::qeb::kChunkSize;
}

std::uint64_t AttachQueue::queued_bytes() const {
  std::uint64_t total = 0;
  auto add = [&total](const AttachBatch& batch) {
    for (const auto& entry : batch) total += entry.file_name ? entry.file_name->size() : 0;
  };
  for (const auto& batch : queued) add(batch);
  if (in_progress) add(*in_progress);
  return total;
}

void AttachQueue::cancel(const std::optional<std::string>& raw_name) {
  auto cancel_in = [&raw_name](AttachBatch& batch) {
    for (auto& entry : batch) {
      if (!entry.request) continue;
      if (raw_name && entry.request->raw_name != *raw_name) continue;
      entry.request.reset();
      entry.rejection = 2;
    }
  };
  for (auto& batch : queued) cancel_in(batch);
  if (in_progress) cancel_in(*in_progress);
}

}  // namespace brellix::session
