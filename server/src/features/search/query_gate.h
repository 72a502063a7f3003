// The share query gate: every search (200) and browse (211) passes here
// before the share store is asked. In a fixed order it answers at once with
// an end frame, refuses with a notice, refuses in silence, or starts the
// share query task that streams the results: the word check, the
// maintenance pause, the browsed user's presence and ignore list, the
// combined query rate limit and the search points rules.
//
// The query task itself belongs to brokering, which installs a
// `ShareQueryStarter`; without one the server has no share store and the
// gate answers with end frames only. Called from command, link and
// brokering tasks; the rate table's mutex is held only for its update and
// never across a wait; the points work runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/reply_stream.h"
#include "protocol/frame.h"
#include "protocol/search_query.h"
#include "protocol/share_request.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"
#include "settings/point_documents.h"
#include "settings/store/settings_control.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class BlockingPool;
}
namespace brellix::points {
struct PointRepository;
}

namespace brellix::features {

struct SessionKeyHash {
  std::size_t operator()(const registry::SessionKey& key) const noexcept;
};

// Searches and browses per session in fixed 60-second windows that start
// with the first counted query. One short mutex; lazily purged.
class QueryRateTable {
 public:
  struct Entry {
    runtime::SteadyTime window_start;
    std::uint32_t count = 0;
  };
  struct State {
    std::unordered_map<registry::SessionKey, Entry, SessionKeyHash> entries;
    runtime::SteadyTime last_purge{};
  };
  runtime::PoisonableMutex<State>& state() { return state_; }

 private:
  runtime::PoisonableMutex<State> state_;
};

// Who asks, for a local session.
struct LocalRequester {
  registry::UserLevel level = 0;
  std::string name;
  registry::SessionKey key;
};

// Who asks on behalf of a linked server or a relayed link message.
struct RemoteRequester {
  std::uint64_t level = 0;
  std::string name;
  std::string second_text;
  std::uint16_t number = 0;
  std::optional<std::uint32_t> extra;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint8_t origin_kind = 0;  // 1 relayed link message, 2 linked server
};

// Everything a started share query task receives.
struct ShareQueryInputs {
  protocol::ShareRequest request;
  protocol::Message message;
  std::variant<LocalRequester, RemoteRequester> requester;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint64_t max_payload = 0;
  settings::SearchLimits limits;
  // Only when operation events are recorded.
  std::optional<std::string> summary;
  observability::OperationRecorder operation_log;
  // The end frame that closes the stream when the query ends without its
  // own (a local requester's search or browse); see
  // `start_closing_share_query`.
  std::optional<protocol::SharedBytes> closing_end;
};

// A query answered in the caller's frame (its frames, the end frame last),
// or the stream of one that goes on in a task of its own.
struct ShareQueryNow {
  std::optional<std::vector<protocol::SharedBytes>> frames;
  std::optional<ReplyStream> stream;
  // As `start_closing_share_query` answers, for the stream.
  bool closes_with_end = false;
};

// Brokering's side: spawns the task, which owns the sender and drops it
// when its last frame (the end frame) is queued. Must not wait.
class ShareQueryStarter {
 public:
  virtual ~ShareQueryStarter() = default;
  virtual void start_share_query(ReplySender sender, ShareQueryInputs inputs) = 0;
  // As `start_share_query`; true when the stream is then sure to end with
  // the request's end frame, the inputs' closing frame standing in when the
  // query ends without its own (while the reader is there to take it), so
  // that the caller needs no forwarder of its own to append one. False
  // leaves that to the caller.
  virtual bool start_closing_share_query(ReplySender sender, ShareQueryInputs inputs) {
    start_share_query(std::move(sender), std::move(inputs));
    return false;
  }
  // A local requester's query answered in the caller's frame when it needs
  // no wait; any other started as `start_closing_share_query` starts it.
  virtual ShareQueryNow answer_share_query_now(ShareQueryInputs inputs);
};

// The gate's own shared parts beside the command runtime.
struct ShareQueryGate {
  std::shared_ptr<QueryRateTable> rate_table = std::make_shared<QueryRateTable>();
  // Absent: the share store is not available.
  std::shared_ptr<ShareQueryStarter> starter;
  // Absent: the run has no main database, so points are off.
  std::shared_ptr<const points::PointRepository> points;
  runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<runtime::Clock> clock;
};

enum class GateCode : std::uint8_t { Complete = 0, Started = 1, NoReply = 2 };

struct GateOutcome {
  std::optional<ReplyStream> stream;
  GateCode code = GateCode::NoReply;
  // A started query whose stream ends with the end frame whatever happens.
  bool closes_with_end = false;
  // A query answered in the caller's frame (with code Started): its frames,
  // the end frame last, in place of a stream.
  std::optional<std::vector<protocol::SharedBytes>> frames = std::nullopt;
};

enum class WordState : std::uint8_t { NoWord = 0, HasWord = 1, Unconvertible = 2 };
WordState search_word_state(const protocol::ShareRequest& request);

// The search limits in force; a fixed fallback when the cell is poisoned.
settings::SearchLimits read_search_limits(const CommandRuntime& runtime);

// "+abc -xyz", cut to 256 bytes at a character boundary.
std::string search_summary_text(const std::vector<protocol::SearchClause>& clauses);

// 202 for a search, 213 for a browse (carrying the nick in the requester's
// encoding), by message type otherwise; none when it cannot be encoded.
std::optional<protocol::SharedBytes> end_frame_for_request(const protocol::Message& message,
                                                           const protocol::ShareRequest& request, protocol::Encoding encoding,
                                                           std::uint64_t max_payload);

enum class RateCheck : std::uint8_t { Within = 0, Exceeded = 1, Poisoned = 2 };
RateCheck query_rate_exceeded(const CommandRuntime& runtime, const ShareQueryGate& gate,
                              const registry::SessionKey& key);

// Error: nothing to send; none: go on; a stream: over the limit.
struct RateRefusal {
  std::optional<ReplyStream> stream;  // present when over the limit
  bool error = false;
};
RateRefusal check_query_rate(const CommandRuntime& runtime, const ShareQueryGate& gate,
                             const registry::SessionKey& key, const protocol::Message& message,
                             const protocol::ShareRequest& request, protocol::Encoding encoding);

struct PointsCharge {
  bool refused = false;
  std::int64_t credit = 0;
};
// The charge of a search when it is known without a wait (points are off,
// or on, from cached settings, for a requester with no account to charge);
// none when the settings must be read or an account charged.
std::optional<PointsCharge> search_points_charge_now(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                     const registry::SessionKey& key);
runtime::Awaitable<std::optional<settings::PointSettings>> load_points_settings(ShareQueryGate gate);
runtime::Awaitable<PointsCharge> charge_search_points(CommandRuntime runtime, ShareQueryGate gate,
                                                      registry::SessionKey key, registry::UserLevel level);

ReplyStream send_search_refusal_notice(const protocol::Message& message, const protocol::ShareRequest& request,
                                       settings::ProtocolLocale locale, protocol::Encoding encoding, std::uint64_t max_payload,
                                       std::int64_t credit);
// The runtime's share-limit cell as it holds it now, default without
// settings. Its writer replaces the whole value even after a poisoning, so
// the poison is ignored: the paused flag read here is the one last saved.
settings::ShareLimits read_share_pause_state(const CommandRuntime& runtime);

ReplyStream send_share_paused_notice(const protocol::Message& message, const protocol::ShareRequest* request,
                                     settings::ProtocolLocale locale, protocol::Encoding encoding, std::uint64_t max_payload);
// The 404 maintenance text as an unframed message, for the relayed-message
// handler.
std::optional<protocol::Message> share_paused_notice_message(settings::ProtocolLocale locale, protocol::Encoding encoding);

// A local session's search or browse.
runtime::Awaitable<GateOutcome> begin_search_request(CommandRuntime runtime, ShareQueryGate gate,
                                                     registry::SessionKey key, LocalRequester requester,
                                                     protocol::Message message, protocol::ShareRequest request,
                                                     protocol::Encoding encoding);

// As `begin_search_request`, in the caller's frame, for a request whose
// points charge is known (`search_points_charge_now`): a search that needs
// no wait is answered in the outcome's frames.
GateOutcome answer_search_request_now(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                      const registry::SessionKey& key, const LocalRequester& requester,
                                      const protocol::Message& message, const protocol::ShareRequest& request,
                                      protocol::Encoding encoding, PointsCharge charge);

// A query made for someone who is not a local session: no points, no rate
// limit, no notices.
std::optional<ReplyStream> begin_remote_share_query(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                    RemoteRequester requester, protocol::Message message,
                                                    protocol::ShareRequest request);
std::optional<ReplyStream> begin_linked_share_query(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                    std::string_view name, std::string_view second_text,
                                                    protocol::Message message, protocol::ShareRequest request);

}  // namespace brellix::features
