// The back-off of the link password proof: every wrong 8006 answer holds
// back the next challenge for its peer's address and for the linked server
// it claimed to be, each by a wait that doubles with each wrong answer in a
// row (one second, then two, four ... up to a cap), so that the password
// cannot be guessed online at the rate connections can be opened. A proof
// that checks clears both; a key quiet for ten minutes starts again from
// nothing. A waiting attempt holds no reservation of the name, so the real
// server, waiting beside a guesser, still gets its challenge once the wait
// is over.
//
// A challenge drawn and left unanswered counts as a wrong answer. Per
// claimed name at most two attempts are under way at once (from the turn
// taken after the login to the proof's outcome), and one while the name is
// held back: other claims of the name are refused at once, so that
// connections opened in parallel neither multiply the answers checked nor
// hold the connection permits of others.
//
// Used by the link acceptor of the supervisor: `take_turn` once the login
// is admissible, `delay` before the challenge is drawn, `record_failure`
// after a wrong or missing answer (with the event line it returns, at most
// one a minute), `record_success` after a good one.
// Threads: every operation may be called from any thread; the maps behind
// `mutex_` (a leaf lock: nothing else is taken under it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/clock.h"

namespace brellix::links {

class LinkProofThrottle {
 public:
  // Attempts under way per claimed name, and while the name is held back.
  static constexpr std::uint32_t kAttemptsPerName = 2;
  static constexpr std::uint32_t kAttemptsWhileHeldBack = 1;

  // One attempt's place among its name's attempts; given back when
  // destroyed.
  class Turn {
   public:
    Turn(LinkProofThrottle& throttle, std::string name) : throttle_(&throttle), name_(std::move(name)) {}
    Turn(Turn&& other) noexcept : throttle_(std::exchange(other.throttle_, nullptr)), name_(std::move(other.name_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    LinkProofThrottle* throttle_;
    std::string name_;
  };

  static constexpr std::chrono::milliseconds kFirstBackOff{1000};
  static constexpr std::chrono::milliseconds kLongestBackOff{16000};
  static constexpr std::chrono::minutes kForgetAfter{10};
  static constexpr std::chrono::minutes kLogInterval{1};
  // Keys kept per kind; past it the least blocked go first.
  static constexpr std::size_t kMaxKeys = 4096;

  // `longest` caps every wait (the lesser of it and `kLongestBackOff`): the
  // supervisor passes half its handshake time-out, so that a peer held back
  // still sees its challenge within its own time-out.
  explicit LinkProofThrottle(std::chrono::milliseconds longest = kLongestBackOff);

  // A turn for an attempt claiming `name`, or none when its name already
  // has as many attempts under way as it may (the refusal is counted in the
  // next event line). The throttle outlives every turn.
  std::optional<Turn> take_turn(std::string_view name, runtime::SteadyTime now);

  // How long an attempt from `address` claiming `name` waits before it is
  // challenged: the longer of the two keys' remaining back-offs; zero when
  // neither is held back.
  std::chrono::nanoseconds delay(std::string_view address, std::string_view name, runtime::SteadyTime now) const;

  // A wrong answer: both keys' back-offs grow. The event line to write when
  // none was written in the last minute (it counts the wrong answers since
  // the last one); none otherwise.
  std::optional<std::string> record_failure(std::string_view address, std::string_view name,
                                            runtime::SteadyTime now);

  // A proof that checked: both keys start again from nothing.
  void record_success(std::string_view address, std::string_view name);

 private:
  struct Entry {
    std::uint32_t failures = 0;      // wrong answers in a row
    runtime::SteadyTime last{};      // the last wrong answer
    runtime::SteadyTime until{};     // challenges wait until then
  };
  using Keys = std::map<std::string, Entry, std::less<>>;

  // The entry's back-off after one more wrong answer at `now`.
  void fail(Keys& keys, std::string_view key, runtime::SteadyTime now);
  std::chrono::nanoseconds remaining(const Keys& keys, std::string_view key, runtime::SteadyTime now) const;

  std::chrono::milliseconds longest_;
  mutable std::mutex mutex_;  // guards addresses_, names_, attempts_, logged_at_, unlogged_ and refused_
  Keys addresses_;
  Keys names_;  // ASCII-lower-cased link names
  std::optional<runtime::SteadyTime> logged_at_;
  std::uint64_t unlogged_ = 0;  // wrong answers since the last event line
  std::uint64_t refused_ = 0;   // claims refused a turn since the last event line
  std::map<std::string, std::uint32_t, std::less<>> attempts_;  // per lower-cased name; no entry holds 0
};

}  // namespace brellix::links
