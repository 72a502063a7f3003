#include "features/search/query_gate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "features/command/reply_batches.h"
#include "features/search/share_replies.h"
#include "observability/event_line.h"
#include "observability/text_util.h"
#include "points/accounts/point_accounts.h"
#include "points/point_repository.h"
#include "protocol/text_payload.h"
#include "registry/holder_facts.h"
#include "registry/session_registry.h"
#include "registry/terminal_preferences.h"
#include "runtime/scheduler.h"
#include "shares/share_frames.h"
#include "shares/share_search.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using protocol::Browse;
using protocol::Search;
using protocol::SearchClauseKind;

constexpr std::uint64_t kFallbackQueryRateLimit = 6;

bool is_search(const protocol::ShareRequest& request) { return std::holds_alternative<Search>(request); }
const Browse* browse_of(const protocol::ShareRequest& request) { return std::get_if<Browse>(&request); }


bool shares_paused(const CommandRuntime& runtime) { return read_share_pause_state(runtime).search_paused; }

runtime::SteadyTime now_of(const ShareQueryGate& gate) {
  return gate.clock ? gate.clock->now() : std::chrono::steady_clock::now();
}

ReplyStream stream_of(std::initializer_list<std::optional<protocol::SharedBytes>> frames, std::size_t capacity) {
  auto [sender, stream] = make_reply_stream(capacity);
  for (const auto& frame : frames) {
    if (frame) sender.put(*frame);
  }
  return std::move(stream);
}

std::optional<protocol::SharedBytes> error_frame_of(const texts::Payload& bytes, std::uint64_t max_payload) {
  if (!bytes) return std::nullopt;
  auto frame = protocol::error_frame(bytes->view(), max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<protocol::SharedBytes> error_frame_of(std::string_view text, protocol::Encoding encoding, std::uint64_t max_payload) {
  return error_frame_of(texts::payload_of(protocol::encode_text(text, encoding)), max_payload);
}

// A notice followed by the end frame, in a two-frame stream.
ReplyStream notice_stream(std::string_view text, std::string_view failure_line, const protocol::Message& message,
                          const protocol::ShareRequest* request, protocol::Encoding encoding, std::uint64_t max_payload) {
  auto [sender, stream] = make_reply_stream(kNoticeStreamCapacity);
  if (auto frame = error_frame_of(text, encoding, max_payload)) {
    sender.put(std::move(*frame));
  } else {
    observability::write_event_line(failure_line);
  }
  if (request) {
    if (auto end = end_frame_for_request(message, *request, encoding, max_payload)) sender.put(std::move(*end));
  }
  return std::move(stream);
}

GateOutcome complete(ReplyStream stream) { return GateOutcome{std::move(stream), GateCode::Complete}; }
GateOutcome no_reply() { return GateOutcome{std::nullopt, GateCode::NoReply}; }

// The end frame alone, as a complete reply; no reply when it cannot be built.
GateOutcome end_frame_only(const protocol::Message& message, const protocol::ShareRequest& request, protocol::Encoding encoding,
                           std::uint64_t max_payload) {
  auto end = end_frame_for_request(message, request, encoding, max_payload);
  if (!end) return no_reply();
  return complete(stream_of({std::move(end)}, kShareQueryStreamCapacity));
}

}  // namespace

settings::ShareLimits read_share_pause_state(const CommandRuntime& runtime) {
  if (!runtime.settings) return {};
  return *runtime.settings->share_limits.lock_ignoring_poison();
}

settings::SearchLimits read_search_limits(const CommandRuntime& runtime) {
  settings::SearchLimits fallback;
  fallback.combined_query_rate_limit = kFallbackQueryRateLimit;
  fallback.browse_max_results = std::numeric_limits<std::uint64_t>::max();
  fallback.remote_browse_cap_present = false;
  if (!runtime.settings) return fallback;
  auto limits = runtime.settings->search_limits.read();
  if (!limits) return fallback;
  return **limits;
}

std::size_t SessionKeyHash::operator()(const registry::SessionKey& key) const noexcept {
  std::uint64_t hash = key.generation * 0x9E3779B97F4A7C15ull;
  for (auto byte : key.session_id.bytes) hash = (hash ^ byte) * 0x100000001B3ull;
  return static_cast<std::size_t>(hash);
}

WordState search_word_state(const protocol::ShareRequest& request) {
  const auto* search = std::get_if<Search>(&request);
  if (!search) return WordState::HasWord;
  for (const auto& clause : search->clauses) {
    if (clause.kind != SearchClauseKind::FilenameContains) continue;
    auto words = shares::encode_search_keywords(clause.text);
    if (!words) return WordState::Unconvertible;
    if (!words->empty()) return WordState::HasWord;
  }
  return WordState::NoWord;
}

std::string search_summary_text(const std::vector<protocol::SearchClause>& clauses) {
  std::string summary;
  for (const auto& clause : clauses) {
    char sign = 0;
    if (clause.kind == SearchClauseKind::FilenameContains) sign = '+';
    if (clause.kind == SearchClauseKind::FilenameExcludes) sign = '-';
    if (sign == 0) continue;
    if (!summary.empty()) summary.push_back(' ');
    summary.push_back(sign);
    summary += clause.text;
  }
  return observability::truncate_text_256(summary);
}

std::optional<protocol::SharedBytes> end_frame_for_request(const protocol::Message& message,
                                                           const protocol::ShareRequest& request, protocol::Encoding encoding,
                                                           std::uint64_t max_payload) {
  if (const auto* browse = browse_of(request)) {
    auto frame = shares::encode_browse_end_frame(browse->user, encoding, max_payload);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  return build_end_of_results_frame(message, max_payload);
}

RateCheck query_rate_exceeded(const CommandRuntime& runtime, const ShareQueryGate& gate,
                              const registry::SessionKey& key) {
  const std::uint64_t limit = read_search_limits(runtime).combined_query_rate_limit;
  if (limit == 0) return RateCheck::Within;
  if (!gate.rate_table) return RateCheck::Poisoned;
  auto state = gate.rate_table->state().lock();
  if (!state) return RateCheck::Poisoned;
  const auto now = now_of(gate);
  // A window ends once 60 whole seconds have passed since it started.
  auto expired = [now](const QueryRateTable::Entry& entry) {
    return now - entry.window_start >= std::chrono::seconds(60);
  };
  // Other sessions' expired windows are dropped at most once a second; the
  // asker's own window is checked every time, so nobody sees a difference.
  auto& table = **state;
  if (now - table.last_purge >= std::chrono::seconds(1)) {
    std::erase_if(table.entries, [&](const auto& item) { return expired(item.second); });
    table.last_purge = now;
  }
  auto [entry, inserted] = table.entries.try_emplace(key, QueryRateTable::Entry{now, 0});
  if (!inserted && expired(entry->second)) entry->second = {now, 0};
  if (entry->second.count < std::numeric_limits<std::uint32_t>::max()) ++entry->second.count;
  return entry->second.count > limit ? RateCheck::Exceeded : RateCheck::Within;
}

RateRefusal check_query_rate(const CommandRuntime& runtime, const ShareQueryGate& gate,
                             const registry::SessionKey& key, const protocol::Message& message,
                             const protocol::ShareRequest& request, protocol::Encoding encoding) {
  switch (query_rate_exceeded(runtime, gate, key)) {
    case RateCheck::Within:
      return {};
    case RateCheck::Poisoned:
      return {std::nullopt, true};
    case RateCheck::Exceeded:
      break;
  }
  auto end = end_frame_for_request(message, request, encoding, runtime.max_payload);
  if (!end) return {std::nullopt, true};
  return {stream_of({std::move(end)}, kShareQueryStreamCapacity), false};
}

std::optional<PointsCharge> search_points_charge_now(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                     const registry::SessionKey& key) {
  if (!gate.points) return PointsCharge{};
  auto copy = points::cached_points_settings(gate.points->database);
  if (!copy) return std::nullopt;
  PointsCharge charge;
  if (!copy->settings.enabled) return charge;
  charge.credit = copy->settings.channel_message_credit;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot) {
    observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=search-session-read");
    return charge;
  }
  if (!*snapshot || !(*snapshot)->identity().account_id) return charge;
  return std::nullopt;
}

runtime::Awaitable<std::optional<settings::PointSettings>> load_points_settings(ShareQueryGate gate) {
  std::optional<settings::PointSettings> answer;
  if (gate.points) {
    if (auto copy = points::cached_points_settings(gate.points->database)) co_return copy->settings;
  }
  if (gate.points && gate.blocking_pool) {
    auto job = [points = gate.points] { return points::read_points_settings(points->database); };
    auto read = co_await runtime::run_blocking(*gate.blocking_pool, std::move(job));
    if (read && *read) {
      answer = std::move((*read)->settings);
    } else {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=settings-read");
    }
  }
  co_return answer;
}

runtime::Awaitable<PointsCharge> charge_search_points(CommandRuntime runtime, ShareQueryGate gate,
                                                      registry::SessionKey key, registry::UserLevel level) {
  if (auto known = search_points_charge_now(runtime, gate, key)) co_return *known;
  PointsCharge charge;
  auto settings = co_await load_points_settings(gate);
  std::optional<registry::AccountId> account;
  if (settings && settings->enabled) {
    charge.credit = settings->channel_message_credit;
    auto snapshot = runtime.registry->snapshot_session(key);
    if (!snapshot) {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=search-session-read");
    } else if (*snapshot) {
      account = (*snapshot)->identity().account_id;
    }
  }
  if (account) {
    const std::int64_t negative_limit = settings->negative_limit;
    const std::int64_t cost = settings->accepted_search_cost;
    auto job = [points = gate.points, id = *account, level, negative_limit, cost]() -> PointsCharge {
      PointsCharge result;
      auto balance = points::read_point_balance(points->database, id);
      if (!balance) {
        observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=search-balance-read");
        return result;
      }
      if (!*balance) return result;
      if (level <= 1 && (*balance)->balance <= -negative_limit) {
        result.refused = true;
        return result;
      }
      if (cost != 0) {
        const std::int64_t delta = cost == std::numeric_limits<std::int64_t>::min()
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : -cost;
        if (!points::apply_point_delta(*points, id, delta)) {
          observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=search-apply");
        }
      }
      return result;
    };
    auto outcome = co_await runtime::run_blocking(*gate.blocking_pool, std::move(job));
    if (outcome) charge.refused = outcome->refused;
  }
  co_return charge;
}

ReplyStream send_search_refusal_notice(const protocol::Message& message, const protocol::ShareRequest& request,
                                       settings::ProtocolLocale locale, protocol::Encoding encoding, std::uint64_t max_payload,
                                       std::int64_t credit) {
  const std::string credit_text = std::to_string(credit);
  const texts::TextParam params[] = {{"credit", credit_text}};
  auto text = texts::render_protocol_text(texts::Key::POINT_SEARCH_REFUSED, locale, params);
  return notice_stream(text, "BRELLIX_POINTS_DEGRADED error_id=search-refusal-notice", message, &request, encoding,
                       max_payload);
}

ReplyStream send_share_paused_notice(const protocol::Message& message, const protocol::ShareRequest* request,
                                     settings::ProtocolLocale locale, protocol::Encoding encoding, std::uint64_t max_payload) {
  auto text = texts::lookup_protocol_text(texts::Key::SHARE_PAUSED_MAINTENANCE, locale);
  return notice_stream(text, "BRELLIX_SHARE_PAUSED_DEGRADED maintenance-notice", message, request, encoding,
                       max_payload);
}

std::optional<protocol::Message> share_paused_notice_message(settings::ProtocolLocale locale, protocol::Encoding encoding) {
  auto bytes = texts::payload_of(protocol::encode_text(texts::lookup_protocol_text(texts::Key::SHARE_PAUSED_MAINTENANCE, locale),
                                         encoding));
  if (!bytes) return std::nullopt;
  return protocol::error_message(std::move(*bytes));
}

namespace {

// The gate's steps before a search's points charge: the outcome when one of
// them answers, else nothing.
std::optional<GateOutcome> gate_before_charge(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                              const registry::SessionKey& key, const LocalRequester& requester,
                                              const protocol::Message& message, const protocol::ShareRequest& request,
                                              protocol::Encoding encoding) {
  const auto max_payload = runtime.max_payload;
  const bool search = is_search(request);
  const auto* browse = browse_of(request);

  switch (search_word_state(request)) {
    case WordState::Unconvertible:
      return no_reply();
    case WordState::NoWord: {
      auto end = build_end_of_results_frame(message, max_payload);
      if (!end) return no_reply();
      return complete(stream_of({std::move(end)}, kShareQueryStreamCapacity));
    }
    case WordState::HasWord:
      break;
  }
  if (search && shares_paused(runtime)) {
    return complete(send_share_paused_notice(message, &request, runtime.locale, encoding, max_payload));
  }
  if (!gate.starter) return end_frame_only(message, request, encoding, max_payload);
  if (browse) {
    auto target = runtime.registry->snapshot_session_by_name(registry::name_key(browse->user));
    if (!target) return no_reply();
    if (!*target) {
      auto notice = error_frame_of(texts::render_browse_failed_bytes(runtime.locale, encoding), max_payload);
      auto end = end_frame_for_request(message, request, encoding, max_payload);
      if (!notice || !end) return no_reply();
      return complete(stream_of({std::move(notice), std::move(end)}, kShareQueryStreamCapacity));
    }
    if (requester.level <= 1) {
      auto ignored = registry::user_ignores_name(*runtime.registry, registry::name_key(browse->user), requester.name);
      if (!ignored) return no_reply();
      if (*ignored) return end_frame_only(message, request, encoding, max_payload);
    }
  }
  if (search) {
    auto rate = check_query_rate(runtime, gate, key, message, request, encoding);
    if (rate.error) return no_reply();
    if (rate.stream) return complete(std::move(*rate.stream));
  }
  return std::nullopt;
}

// The gate's steps from the points charge on: the refusal, or the query
// started (answered in place when `now`).
GateOutcome gate_after_charge(const CommandRuntime& runtime, const ShareQueryGate& gate,
                              const registry::SessionKey& key, const LocalRequester& requester,
                              const protocol::Message& message, const protocol::ShareRequest& request,
                              protocol::Encoding encoding, PointsCharge charge, bool now) {
  const auto max_payload = runtime.max_payload;
  const auto* browse = browse_of(request);
  if (charge.refused) {
    return complete(send_search_refusal_notice(message, request, runtime.locale, encoding, max_payload, charge.credit));
  }

  ShareQueryInputs inputs{request, message, requester, encoding, max_payload, read_search_limits(runtime),
                          std::nullopt, nullptr, std::nullopt};
  if (runtime.operation_log) {
    // A registry that cannot be read (a poisoned lock) answers nothing.
    if (!registry::terminal_is_live(*runtime.registry, key).has_value()) return no_reply();
    if (const auto* query = std::get_if<Search>(&request)) {
      inputs.summary = search_summary_text(query->clauses);
    } else if (browse) {
      inputs.summary = browse->user;
    }
    inputs.operation_log = runtime.operation_log;
  }
  // The frame a search or browse ends with when its query ends without its own:
  // an empty search end (202), or the browse end (213) echoing the request's
  // payload.
  if (message.message_type == 200) {
    inputs.closing_end = build_end_of_results_frame(message, max_payload);
  } else if (message.message_type == 211) {
    inputs.closing_end = browse_end_frame_echo(message, max_payload);
  }
  if (now) {
    auto answer = gate.starter->answer_share_query_now(std::move(inputs));
    GateOutcome outcome{std::move(answer.stream), GateCode::Started, answer.closes_with_end};
    outcome.frames = std::move(answer.frames);
    return outcome;
  }
  auto [sender, stream] = make_reply_stream(kSearchPageStreamCapacity);
  const bool closes = gate.starter->start_closing_share_query(std::move(sender), std::move(inputs));
  return GateOutcome{std::move(stream), GateCode::Started, closes};
}

}  // namespace

ShareQueryNow ShareQueryStarter::answer_share_query_now(ShareQueryInputs inputs) {
  auto [sender, stream] = make_reply_stream(kSearchPageStreamCapacity);
  const bool closes = start_closing_share_query(std::move(sender), std::move(inputs));
  return ShareQueryNow{std::nullopt, std::move(stream), closes};
}

runtime::Awaitable<GateOutcome> begin_search_request(CommandRuntime runtime, ShareQueryGate gate,
                                                     registry::SessionKey key, LocalRequester requester,
                                                     protocol::Message message, protocol::ShareRequest request,
                                                     protocol::Encoding encoding) {
  if (auto answered = gate_before_charge(runtime, gate, key, requester, message, request, encoding)) {
    co_return std::move(*answered);
  }
  PointsCharge charge;
  if (is_search(request)) charge = co_await charge_search_points(runtime, gate, key, requester.level);
  co_return gate_after_charge(runtime, gate, key, requester, message, request, encoding, charge, false);
}

GateOutcome answer_search_request_now(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                      const registry::SessionKey& key, const LocalRequester& requester,
                                      const protocol::Message& message, const protocol::ShareRequest& request,
                                      protocol::Encoding encoding, PointsCharge charge) {
  if (auto answered = gate_before_charge(runtime, gate, key, requester, message, request, encoding)) {
    return std::move(*answered);
  }
  return gate_after_charge(runtime, gate, key, requester, message, request, encoding, charge, true);
}

std::optional<ReplyStream> begin_remote_share_query(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                    RemoteRequester requester, protocol::Message message,
                                                    protocol::ShareRequest request) {
  const auto* browse = browse_of(request);
  switch (search_word_state(request)) {
    case WordState::Unconvertible:
      return std::nullopt;
    case WordState::NoWord:
      return empty_reply_stream();
    case WordState::HasWord:
      break;
  }
  if ((is_search(request) || browse) && shares_paused(runtime)) return empty_reply_stream();
  if (browse) {
    auto target = runtime.registry->snapshot_session_by_name(registry::name_key(browse->user));
    if (!target) return std::nullopt;
    if (*target && requester.level < 2) {
      auto ignored = registry::user_ignores_name(*runtime.registry, registry::name_key(browse->user), requester.name);
      if (!ignored) return std::nullopt;
      if (*ignored) {
        return stream_of({end_frame_for_request(message, request, requester.encoding, runtime.max_payload)},
                         kShareQueryStreamCapacity);
      }
    }
  }
  if (!gate.starter) return empty_reply_stream();

  auto limits = read_search_limits(runtime);
  if (browse && limits.remote_browse_cap_present) {
    limits.browse_max_results = std::min(limits.browse_max_results, limits.remote_browse_cap);
  }
  ShareQueryInputs inputs{request, message, requester, requester.encoding, runtime.max_payload, limits,
                          std::nullopt, nullptr, std::nullopt};
  if (const auto* query = std::get_if<Search>(&request); query && runtime.operation_log) {
    inputs.summary = search_summary_text(query->clauses);
    inputs.operation_log = runtime.operation_log;
  }
  auto [sender, stream] = make_reply_stream(kShareQueryStreamCapacity);
  gate.starter->start_share_query(std::move(sender), std::move(inputs));
  return std::move(stream);
}

std::optional<ReplyStream> begin_linked_share_query(const CommandRuntime& runtime, const ShareQueryGate& gate,
                                                    std::string_view name, std::string_view second_text,
                                                    protocol::Message message, protocol::ShareRequest request) {
  RemoteRequester requester{1, std::string(name), std::string(second_text), 0, std::nullopt, protocol::Encoding::Utf8, 2};
  return begin_remote_share_query(runtime, gate, std::move(requester), std::move(message), std::move(request));
}

}  // namespace brellix::features
