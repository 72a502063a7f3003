#include "features/sharing/share_step.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <ctime>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "features/channels/channels.h"
#include "features/command/execution.h"
#include "features/command/reply_batches.h"
#include "features/command/session_texts.h"
#include "features/consent/login_consent.h"
#include "features/points/points.h"
#include "features/search/search.h"
#include "observability/activity.h"
#include "observability/event_line.h"
#include "protocol/share_request.h"
#include "protocol/text_payload.h"
#include "runtime/worker_context.h"
#include "session_command/command_executor.h"
#include "settings/store/settings_control.h"
#include "texts/composite_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using features::ReplyStream;

constexpr std::uint16_t kAddFile = 100;
constexpr std::uint16_t kRemoveFile = 102;
constexpr std::uint16_t kRemoveAll = 110;
constexpr std::uint16_t kSearch = 200;
constexpr std::uint16_t kSearchEnd = 202;
constexpr std::uint16_t kBrowse = 211;
constexpr std::uint16_t kBrowseEnd = 213;
constexpr std::uint16_t kAddBatch = 870;
constexpr std::uint16_t kHashSearch = 9274;
constexpr std::uint16_t kAddGeneric = 10300;
constexpr std::size_t kForwardCapacity = features::kSearchPageStreamCapacity;

bool is_add(std::uint16_t type) { return type == kAddFile || type == kAddBatch || type == kAddGeneric; }

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

runtime::SteadyTime steady_now(const ShareStepServices& services) {
  return services.gate.clock ? services.gate.clock->now() : std::chrono::steady_clock::now();
}

void degraded(const features::CommandRuntime& runtime, const registry::SessionKey& key, std::string_view what) {
  observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED {} {}", features::session_user_ip_text(runtime, key), what);
}

ReplyStream stream_of(std::vector<protocol::SharedBytes> frames) {
  auto [sender, stream] = features::make_reply_stream(frames.empty() ? 1 : frames.size());
  for (auto& frame : frames) sender.put(std::move(frame));
  return std::move(stream);
}

ShareStepResult completed(std::optional<ReplyStream> stream) { return ShareStepResult{true, std::move(stream)}; }
ShareStepResult failed() { return ShareStepResult{false, std::nullopt}; }
ShareStepResult empty_reply() { return completed(features::empty_reply_stream()); }

std::optional<protocol::SharedBytes> end_frame(std::uint16_t type, std::string_view payload,
                                               std::uint64_t max_payload) {
  auto frame = protocol::encode_typed_frame(type, payload, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<protocol::SharedBytes> text_frame(const features::CommandRuntime& runtime, std::string_view text,
                                                protocol::Encoding encoding) {
  auto bytes = protocol::encode_text(text, encoding);
  if (!bytes) return std::nullopt;
  auto frame = protocol::error_frame(bytes->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// An error frame (404) of the key followed by the end frame; failed when either is missing.
ShareStepResult notice_then_end(const features::CommandRuntime& runtime, texts::Key key, protocol::Encoding encoding,
                                const std::optional<protocol::SharedBytes>& end) {
  auto notice = text_frame(runtime, texts::lookup_protocol_text(key, runtime.locale), encoding);
  if (!notice || !end) return failed();
  return completed(stream_of({std::move(*notice), *end}));
}

ShareStepResult invalid_arguments(const features::CommandRuntime& runtime, protocol::Encoding encoding, bool quiet) {
  return completed(features::invalid_arguments_reply(runtime.locale, encoding, runtime.max_payload, quiet));
}

void count_request(const ShareStepServices& services, bool search) {
  if (search) {
    services.activity->add_search(false);
  } else {
    services.activity->add_browse();
  }
}

// Moves the session's settle deadline when created and again when the step
// ends, whatever its outcome.
class SettleGuard {
 public:
  SettleGuard(const features::CommandRuntime& runtime, const ShareStepServices& services, registry::SessionKey key)
      : runtime_(runtime), services_(services), key_(key) {
    features::defer_force_enter_deadline(runtime_, services_.entry.force_enter, key_, steady_now(services_));
  }
  ~SettleGuard() {
    features::defer_force_enter_deadline(runtime_, services_.entry.force_enter, key_, steady_now(services_));
  }
  SettleGuard(const SettleGuard&) = delete;
  SettleGuard& operator=(const SettleGuard&) = delete;

 private:
  const features::CommandRuntime& runtime_;
  const ShareStepServices& services_;
  registry::SessionKey key_;
};

shares::SpoolAdd spool_add_of(const protocol::ShareEntry& entry, bool counted) {
  shares::SpoolAdd add;
  add.filename = entry.path;
  if (const auto* mp3 = std::get_if<protocol::Mp3Metadata>(&entry.metadata)) {
    add.media = shares::Mp3Attributes{mp3->bitrate, mp3->frequency, mp3->duration};
  } else {
    add.media = shares::MediaKind{static_cast<std::uint8_t>(std::get<protocol::MediaMetadata>(entry.metadata).media_class)};
  }
  add.size = static_cast<std::int64_t>(entry.size);
  add.counted = counted;
  return add;
}

// What the synchronous gates leave for the rest of the step.
struct Prepared {
  protocol::ParsedShareRequest parsed;
  std::optional<protocol::SharedBytes> search_end;
  // A list change: whether the names its rules refuse are spooled as
  // blocked (by the sender's level). Unread for a search or a browse.
  bool keep_blocked = false;
  // A search's sender as the gates read it, for the steps after them when
  // nothing waits in between; read again after a wait.
  std::optional<registry::SessionBrief> sender;
};
using GateStep = std::variant<ShareStepResult, Prepared>;

// Steps from the initial-shares gate to the parse.
GateStep run_sync_gates(const features::CommandRuntime& runtime, const ShareStepServices& services,
                        const ShareStepInput& input) {
  const auto type = input.message.message_type;
  const protocol::Encoding encoding = input.encoding;
  const auto& key = input.key;
  std::optional<protocol::SharedBytes> search_end;
  if (type == kSearch) search_end = end_frame(kSearchEnd, {}, runtime.max_payload);
  const auto browse_echo = [&] { return end_frame(kBrowseEnd, input.message.payload.view(), runtime.max_payload); };
  bool quiet = false;
  std::optional<registry::SessionBrief> sender;

  if (type == kSearch && features::is_session_in_force_enter_set(services.entry.force_enter, key)) {
    return notice_then_end(runtime, texts::Key::INITIAL_SHARES_PENDING, encoding, search_end);
  }
  if (type == kBrowse) {
    auto summary = runtime.registry->summarize_session(key);
    if (!summary) return failed();
    if (*summary && (*summary)->level == registry::kLevelLeech) {
      auto echo = browse_echo();
      if (!echo) return failed();
      return completed(stream_of({std::move(*echo)}));
    }
  }
  if (type == kSearch) {
    auto summary = runtime.registry->summarize_session(key);
    if (!summary || !*summary) return failed();
    quiet = (*summary)->mode_error;
    auto answer = features::GateAnswer::Allowed;
    if (services.entry.channels) {
      answer = features::membership_gate_allows(runtime, services.entry.channels->channel, key, (*summary)->level);
    }
    if (answer == features::GateAnswer::Unreadable) return failed();
    if (answer == features::GateAnswer::Refused) {
      auto notice = features::membership_gate_refusal(runtime, encoding);
      if (!notice || !search_end) return failed();
      return completed(stream_of({std::move(*notice), *search_end}));
    }
    if ((*summary)->level == registry::kLevelLeech) {
      if (!search_end) return failed();
      return completed(stream_of({*search_end}));
    }
    sender = std::move(**summary);
  }
  if (!services.share_runtime) {
    if (type == kSearch) return search_end ? completed(stream_of({*search_end})) : failed();
    degraded(runtime, key, "runtime-unavailable");
    if (type == kBrowse) {
      auto echo = browse_echo();
      return echo ? completed(stream_of({std::move(*echo)})) : failed();
    }
    return empty_reply();
  }

  Prepared prepared;
  prepared.search_end = search_end;
  prepared.sender = std::move(sender);
  // Only a list change keeps the names its rules refuse: a search or a
  // browse reads no sender for it.
  if (type == kSearch || type == kBrowse) {
  } else if (auto summary = runtime.registry->summarize_session(key); summary && *summary) {
    prepared.keep_blocked = (*summary)->level <= registry::kLevelModerator ? services.keep_blocked_low_levels
                                                                           : services.keep_blocked_high_levels;
  }
  if (is_add(type) && features::read_share_pause_state(runtime).search_paused) {
    return completed(
        features::send_share_paused_notice(input.message, nullptr, runtime.locale, encoding, runtime.max_payload));
  }

  auto parsed = protocol::parse_share_request(input.message);
  if (parsed) {
    prepared.parsed = std::move(*parsed);
    return prepared;
  }
  const auto kind = static_cast<std::uint8_t>(parsed.error());
  // The silence flag of the sender, read first; a registry failure fails.
  auto read_quiet = [&]() -> std::optional<bool> {
    auto summary = runtime.registry->summarize_session(key);
    if (!summary) return std::nullopt;
    return *summary && (*summary)->mode_error;
  };
  switch (type) {
    case kAddFile:
    case kBrowse: {
      auto silent = read_quiet();
      if (!silent) return failed();
      return invalid_arguments(runtime, encoding, *silent);
    }
    case kAddGeneric: {
      if (kind != 2 && kind != 7) {
        degraded(runtime, key, "generic-media-type");
        return empty_reply();
      }
      auto silent = read_quiet();
      if (!silent) return failed();
      if (kind == 2) return invalid_arguments(runtime, encoding, *silent);
      if (*silent) return empty_reply();
      auto notice = text_frame(runtime, texts::lookup_protocol_text(texts::Key::SHARE_10300, runtime.locale), encoding);
      if (!notice) return failed();
      return completed(stream_of({std::move(*notice)}));
    }
    case kAddBatch:
      degraded(runtime, key, "invalid-batch-tuple");
      return empty_reply();
    case kRemoveFile:
      degraded(runtime, key, "invalid-remove-filename");
      return empty_reply();
    case kSearch: {
      if (!search_end) return failed();
      if (kind == 3) {
        std::vector<protocol::SharedBytes> frames;
        if (!quiet) {
          auto notice =
              text_frame(runtime, texts::lookup_protocol_text(texts::Key::SHARE_INVALID_ARGUMENTS, runtime.locale), encoding);
          if (!notice) return failed();
          frames.push_back(std::move(*notice));
        }
        frames.push_back(*search_end);
        return completed(stream_of(std::move(frames)));
      }
      if (kind == 4) return notice_then_end(runtime, texts::Key::SHARE_INVALID_SEARCH, encoding, search_end);
      return completed(stream_of({*search_end}));
    }
    default:
      return completed(std::nullopt);
  }
}

struct SpoolOutcome {
  bool spooled = false;
  std::vector<std::string> file_names;
};

// Hands the parsed list change to the session's spool; false when the share
// session is missing, another session's or refuses.
SpoolOutcome spool_parsed_change(const features::CommandRuntime& runtime, const ShareStepServices& services,
                                 const ShareStepInput& input, Prepared& prepared) {
  SpoolOutcome outcome;
  auto& request = prepared.parsed.request;
  const auto& rejections = prepared.parsed.rejections;
  if (rejections.encoding + rejections.number + rejections.malformed > 0) {
    observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED {} share-tuples-skipped encoding={} numeric={} token={}",
                                    features::session_user_ip_text(runtime, input.key), rejections.encoding, rejections.number,
                                    rejections.malformed);
  }
  const bool adding = std::holds_alternative<protocol::Share>(request) ||
                      std::holds_alternative<protocol::ShareGeneric>(request) ||
                      std::holds_alternative<protocol::ShareBatch>(request);
  const auto& share_runtime = **services.share_runtime;
  if (adding && share_runtime.shutdown && share_runtime.shutdown->load()) {
    outcome.spooled = true;
    return outcome;
  }

  std::vector<shares::SpoolAdd> kept;
  std::vector<shares::SpoolAdd> blocked;
  std::optional<shares::ShareListChange> other;
  const persistence::FilenameBlockList& rules = *services.filename_rules;
  const bool rules_on = rules.enabled->load();
  if (adding) {
    std::vector<protocol::ShareEntry> entries;
    if (auto* one = std::get_if<protocol::Share>(&request)) entries.push_back(std::move(one->entry));
    if (auto* one = std::get_if<protocol::ShareGeneric>(&request)) entries.push_back(std::move(one->entry));
    if (auto* batch = std::get_if<protocol::ShareBatch>(&request)) entries = std::move(batch->entries);
    std::vector<protocol::ShareEntry> allowed = std::move(entries);
    std::vector<protocol::ShareEntry> refused;
    if (rules_on) {
      auto split = persistence::partition_by_filename_rules(
          rules, std::move(allowed),
          [](const protocol::ShareEntry& entry) -> std::string_view { return entry.raw_path; });
      allowed = std::move(split.first);
      refused = std::move(split.second);
    }
    for (const auto& entry : allowed) kept.push_back(spool_add_of(entry, true));
    if (prepared.keep_blocked) {
      for (const auto& entry : refused) blocked.push_back(spool_add_of(entry, false));
    }
    if (kept.empty() && blocked.empty()) {
      outcome.spooled = true;
      return outcome;
    }
  } else if (auto* remove = std::get_if<protocol::Unshare>(&request)) {
    other = shares::RemoveSharedFile{remove->path};
  } else if (std::holds_alternative<protocol::UnshareAll>(request)) {
    other = shares::RemoveAllSharedFiles{};
  }

  const auto* session = dynamic_cast<const StoreShareSession*>(input.share_session.get());
  if (session == nullptr || !session->handle().registered() ||
      !(session->handle().identity() == share_identity_of_terminal(input.key))) {
    return outcome;
  }
  const auto& handle = session->handle();
  std::vector<shares::ShareListChange> changes;
  if (!blocked.empty()) changes.push_back(shares::AddSharedFiles{blocked});
  if (!kept.empty()) {
    if (kept.size() == 1 && !std::holds_alternative<protocol::ShareBatch>(request)) {
      changes.push_back(shares::AddSharedFile{kept.front()});
    } else {
      changes.push_back(shares::AddSharedFiles{kept});
    }
  }
  if (other) changes.push_back(std::move(*other));
  for (auto& change : changes) {
    if (!shares::append_to_spool(handle, std::move(change))) return outcome;
  }
  for (const auto& add : kept) outcome.file_names.push_back(add.filename);
  for (const auto& add : blocked) outcome.file_names.push_back(add.filename);
  outcome.spooled = true;
  return outcome;
}

std::optional<texts::ShareShortfall> shortfall_of(const PointBlockDecision& decision) {
  if (!decision.blocked()) return std::nullopt;
  texts::ShareShortfall shortfall{decision.shared_files, decision.required_files, decision.shared_megabytes,
                                  decision.required_megabytes, 0};
  if (decision.kind == PointBlockDecision::Kind::BlockedSize) shortfall.kind = 1;
  if (decision.kind == PointBlockDecision::Kind::BlockedBoth) shortfall.kind = 2;
  return shortfall;
}

// The end frame a finished answer to a search or browse must carry last.
std::uint16_t end_type_of(std::uint16_t type) { return type == kSearch ? kSearchEnd : kBrowseEnd; }

// Passes every frame on and appends the fallback end frame when the
// stream ended without one. The frames already waiting go over together, so
// that a page of results costs one hand-over, not one per frame.
runtime::Awaitable<void> forward_with_end(ReplyStream from, features::ReplySender to, protocol::SharedBytes fallback,
                                          std::uint16_t end_type) {
  auto sender = std::move(to).into_sender();
  std::optional<std::uint16_t> last_type;
  std::vector<protocol::SharedBytes> batch;
  bool ended = false;
  while (!ended) {
    auto next = co_await from.receive();
    if (!next) break;
    batch.clear();
    batch.push_back(std::move(*next));
    ended = features::take_waiting(from, batch);
    last_type = protocol::last_frame_type(batch.back().view());
    const std::size_t queued = co_await features::send_in_order(sender, batch);
    if (queued < batch.size()) co_return;
  }
  if (last_type != end_type) {
    auto permit = co_await sender.reserve();
    if (permit) std::move(*permit).send(std::move(fallback));
  }
}

}  // namespace

StoreShareSession::~StoreShareSession() {
  // A handle moved away has no core, and nothing to release or forget.
  if (!handle_.core()) return;
  const registry::SessionKey key = terminal_key();
  { shares::ShareSessionHandle ending(std::move(handle_)); }
  tracking_.forget(key);
}

registry::SessionKey StoreShareSession::terminal_key() const {
  const shares::ShareSessionIdentity& identity = handle_.identity();
  return registry::SessionKey{registry::SessionId{identity.instance}, identity.generation};
}

session_command::SharePendingHandle StoreShareSession::begin_pending_upload(bool with_additions) const {
  if (!tracking_.tracks()) return session_command::SharePendingHandle(with_additions, nullptr);
  return tracking_.begin_pending_upload(terminal_key(), with_additions);
}

void touch_share_change_entry(features::ShareTrackingTables& tables, const registry::SessionKey& key,
                              std::int64_t now_unix) {
  auto changes = tables.changes.lock();
  if (!changes) return;
  // A list that starts to change again restarts the entry's age; its counts
  // and the time they last changed are the sweep's to keep.
  auto [entry, added] = (*changes)->try_emplace(key);
  entry->second.start = now_unix;
  if (added) entry->second.stable_since = now_unix;
}

features::ReplyStream build_fallback_reply(const protocol::Message& message, std::uint64_t max_payload) {
  return features::end_of_query_reply(message, max_payload);
}

namespace {

// The gate's outcome as the step's answer.
ShareStepResult gate_answer(features::GateOutcome gate) {
  auto answer = completed(std::move(gate.stream));
  answer.closes_with_end = gate.closes_with_end;
  answer.frames = std::move(gate.frames);
  return answer;
}

// What the point share block leaves of a search or browse: its answer, or
// the requester's brief to go on with (the gates' own, when they kept it).
std::variant<ShareStepResult, registry::SessionBrief> after_point_block(const features::CommandRuntime& runtime,
                                                                        const ShareStepServices& services,
                                                                        const ShareStepInput& input,
                                                                        Prepared& prepared,
                                                                        const PointBlockDecision& decision) {
  const protocol::Encoding encoding = input.encoding;
  const auto* browse = std::get_if<protocol::Browse>(&prepared.parsed.request);
  if (decision.kind == PointBlockDecision::Kind::Undecided) return failed();
  if (auto shortfall = shortfall_of(decision)) {
    auto request_end =
        features::end_frame_for_request(input.message, prepared.parsed.request, encoding, runtime.max_payload);
    auto text = texts::render_point_share_blocked_bytes(
        runtime.locale,
        browse ? texts::Key::POINT_SHARE_OPERATION_BROWSE : texts::Key::POINT_SHARE_OPERATION_SEARCH, std::nullopt,
        *shortfall, encoding);
    std::optional<protocol::SharedBytes> notice;
    if (text) {
      if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) notice = std::move(*frame);
    }
    return notice && request_end ? completed(stream_of({std::move(*notice), *request_end})) : failed();
  }

  if (!prepared.sender) {
    auto read = runtime.registry->summarize_session(input.key);
    if (!read || !*read) return completed(std::nullopt);
    prepared.sender = std::move(**read);
  }

  if (!browse) {
    const auto words = features::search_word_state(prepared.parsed.request);
    if (words == features::WordState::NoWord) {
      return prepared.search_end ? completed(stream_of({*prepared.search_end})) : completed(std::nullopt);
    }
    if (words == features::WordState::Unconvertible) return completed(std::nullopt);
  }

  count_request(services, browse == nullptr);
  if (browse) {
    if (features::read_share_pause_state(runtime).search_paused) {
      return completed(features::send_share_paused_notice(input.message, &prepared.parsed.request, runtime.locale,
                                                         encoding, runtime.max_payload));
    }
    auto rate = features::check_query_rate(runtime, services.gate, input.key, input.message, prepared.parsed.request,
                                          encoding);
    if (rate.error) return completed(std::nullopt);
    if (rate.stream) return completed(std::move(*rate.stream));
  }
  return std::move(*prepared.sender);
}

// The step's answer to one message, before the common ending that
// run_share_command adds.
runtime::Awaitable<ShareStepResult> share_step_answer(
    // kept alive by: run_share_command, whose caller holds the runtime and awaits it
    const features::CommandRuntime& runtime,
    // kept alive by: run_share_command, whose caller holds the services and which owns the input
    const ShareStepServices& services, const ShareStepInput& input) {
  const auto type = input.message.message_type;
  const protocol::Encoding encoding = input.encoding;

  if (type == kHashSearch) {
    std::optional<ReplyStream> stream;
    if (services.entry.pool) {
      auto starter = services.hash_starter ? services.hash_starter->shared() : nullptr;
      auto hash = features::start_hash_query(runtime, services.gate, std::move(starter), *services.entry.pool,
                                            input.key, input.message.payload, encoding);
      stream = co_await std::move(hash);
    }
    co_return completed(std::move(stream));
  }

  if ((type == kSearch || type == kBrowse) && services.entry.pool && features::consent_document_of(runtime).enabled) {
    auto snapshot = runtime.registry->snapshot_session(input.key);
    if (snapshot && *snapshot && (*snapshot)->is_open()) {
      auto check = features::lacks_login_consent(runtime, *services.entry.pool, (*snapshot)->identity().nick.str());
      const bool lacking = co_await std::move(check);
      if (lacking) {
        if (type == kBrowse) co_return completed(stream_of({}));
        auto end = end_frame(kSearchEnd, {}, runtime.max_payload);
        co_return end ? completed(stream_of({std::move(*end)})) : failed();
      }
    }
  }

  auto gates = run_sync_gates(runtime, services, input);
  if (auto* done = std::get_if<ShareStepResult>(&gates)) co_return std::move(*done);
  Prepared prepared = std::move(std::get<Prepared>(gates));

  // Parsed adds and removals.
  const auto* browse = std::get_if<protocol::Browse>(&prepared.parsed.request);
  if (!browse && !std::holds_alternative<protocol::Search>(prepared.parsed.request)) {
    auto spooled = spool_parsed_change(runtime, services, input, prepared);
    if (!spooled.spooled) {
      degraded(runtime, input.key, "temporary-store");
    } else if (!spooled.file_names.empty()) {
      auto autojoin = run_keyword_autojoin(runtime, services.entry, input.key, std::move(spooled.file_names));
      co_await std::move(autojoin);
    }
    co_return empty_reply();
  }

  // Searches and browses: the minimum shares first.
  auto check = check_point_share_block(runtime, input.key,
                                       browse ? PointBlockSelector::BrowseQueueBlock : PointBlockSelector::SearchBlock,
                                       browse ? std::optional<std::string>(browse->user) : std::nullopt,
                                       services.share_totals ? services.share_totals->get() : nullptr);
  const auto decision = co_await std::move(check);
  // The sender may have gone while the block was read.
  prepared.sender.reset();
  auto after = after_point_block(runtime, services, input, prepared, decision);
  if (auto* done = std::get_if<ShareStepResult>(&after)) co_return std::move(*done);
  registry::SessionBrief summary = std::move(std::get<registry::SessionBrief>(after));

  if (auto linked = browse ? services.linked_queries.lock() : nullptr) {
    LinkedBrowseRequest asked{summary.nick, input.key, browse->user};
    asked.show_addresses = summary.level > registry::kLevelUser;
    auto forwarding = linked->browse_across_links(std::move(asked));
    auto forward = co_await std::move(forwarding);
    if (forward.handled && forward.stream) co_return completed(std::move(*forward.stream));
    if (forward.handled) {
      // The linked server's answers and its end arrive as relayed frames.
      auto answer = completed(empty_reply_stream());
      answer.ends_elsewhere = true;
      co_return answer;
    }
  }

  features::LocalRequester requester{summary.level, summary.nick, input.key};
  auto begin = features::begin_search_request(runtime, services.gate, input.key, std::move(requester), input.message,
                                             prepared.parsed.request, encoding);
  co_return gate_answer(co_await std::move(begin));
}

// A search's step in the caller's frame, for a request whose point share
// block and points charge are known: the same steps as share_step_answer
// takes for it, with the query answered in place when it needs no wait.
ShareStepResult search_step_now(const features::CommandRuntime& runtime, const ShareStepServices& services,
                                const ShareStepInput& input, const PointBlockDecision& block,
                                features::PointsCharge charge) {
  auto gates = run_sync_gates(runtime, services, input);
  if (auto* done = std::get_if<ShareStepResult>(&gates)) return std::move(*done);
  Prepared prepared = std::move(std::get<Prepared>(gates));
  auto after = after_point_block(runtime, services, input, prepared, block);
  if (auto* done = std::get_if<ShareStepResult>(&after)) return std::move(*done);
  const registry::SessionBrief& summary = std::get<registry::SessionBrief>(after);
  const features::LocalRequester requester{summary.level, summary.nick, input.key};
  return gate_answer(features::answer_search_request_now(runtime, services.gate, input.key, requester, input.message,
                                                         prepared.parsed.request, input.encoding, charge));
}

// A completed search always ends with its end frame.
void end_completed_search(ShareStepResult& answer, std::uint16_t type, std::uint64_t max_payload) {
  if (answer.completed && !answer.stream && !answer.frames && type == kSearch) {
    if (auto end = end_frame(kSearchEnd, {}, max_payload)) answer.stream = stream_of({std::move(*end)});
  }
}

}  // namespace

runtime::Awaitable<ShareStepResult> run_share_command(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the services and awaits this call
    const ShareStepServices& services, ShareStepInput input) {
  const auto type = input.message.message_type;
  // An add holds the share settle until its answer is complete.
  std::optional<SettleGuard> settle;
  if (is_add(type)) {
    touch_share_change_entry(*services.share_tracking, input.key, unix_now());
    settle.emplace(runtime, services, input.key);
  }
  auto step = share_step_answer(runtime, services, input);
  auto answer = co_await std::move(step);
  end_completed_search(answer, type, runtime.max_payload);
  co_return answer;
}

namespace {

// The reply the runner sends for one message's step answer: the answer's
// stream, or the fallback (said in the log) when it gave none; for a search
// or browse whose stream may end without its end frame, a forwarder on
// `executor` appends it.
ReplyStream reply_of(const features::CommandRuntime& runtime, const protocol::Message& message,
                     const registry::SessionKey& key, ShareStepResult result,
                     const boost::asio::any_io_executor& executor) {
  const auto type = message.message_type;
  std::optional<ReplyStream> reply;
  if (result.stream) {
    reply = std::move(*result.stream);
  } else {
    const char* stage = result.completed ? "response" : "handler";
    const char* cause = result.completed ? "refused" : "ActorClosed";
    observability::write_event_line("BRELLIX_SHARE_ITEM_SKIPPED {} stage={} cause={} message_type={}",
                                    features::session_user_ip_text(runtime, key), stage, cause, type);
    reply = build_fallback_reply(message, runtime.max_payload);
  }
  // A stream that closes with its end frame itself goes to the session as
  // it is: no forwarder, no second stream.
  if ((type == kSearch || type == kBrowse) && !((result.ends_elsewhere || result.closes_with_end) && result.stream)) {
    auto fallback = type == kSearch ? end_frame(kSearchEnd, {}, runtime.max_payload)
                                    : end_frame(kBrowseEnd, message.payload.view(), runtime.max_payload);
    if (fallback) {
      auto [sender, forwarded] = features::make_reply_stream(kForwardCapacity);
      boost::asio::co_spawn(executor,
                            forward_with_end(std::move(*reply), std::move(sender), std::move(*fallback),
                                             end_type_of(type)),
                            boost::asio::detached);
      reply = std::move(forwarded);
    }
  }
  return std::move(*reply);
}

// One message through the step; the reply is always a stream (the fallback
// when the step gave none), and for a search or browse one that ends in
// its end frame.
runtime::Awaitable<ReplyStream> answer_one(
    // kept alive by: run_share_event, whose caller holds the runtime and awaits it
    const features::CommandRuntime& runtime,
    // kept alive by: run_share_event, whose caller holds the services and awaits it
    const ShareStepServices& services, protocol::Message message, registry::SessionKey key,
    std::shared_ptr<session_command::ShareSession> share_session, protocol::Encoding encoding) {
  ShareStepInput input{message, key, std::move(share_session), encoding};
  auto step = run_share_command(runtime, services, std::move(input));
  auto result = co_await std::move(step);
  auto executor = co_await boost::asio::this_coro::executor;
  co_return reply_of(runtime, message, key, std::move(result), executor);
}

}  // namespace

runtime::Awaitable<session_command::CommandEnd> run_share_event(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the services and awaits this call
    const ShareStepServices& services, session_command::SessionCommand command) {
  const registry::SessionKey key = command.session.value_or(registry::SessionKey{});
  const protocol::Encoding encoding = command.encoding;
  if (command.share_batch.empty()) {
    auto one = answer_one(runtime, services, command.message, key, command.share_session, encoding);
    auto stream = co_await std::move(one);
    co_return session_command::ShareReply{std::move(stream)};
  }
  std::vector<protocol::Message> batch;
  batch.reserve(command.share_batch.size() + 1);
  batch.push_back(command.message);
  for (auto& message : command.share_batch) batch.push_back(std::move(message));
  std::vector<protocol::SharedBytes> collected;
  for (auto& message : batch) {
    auto one = answer_one(runtime, services, std::move(message), key, command.share_session, encoding);
    auto stream = co_await std::move(one);
    for (;;) {
      auto frame = co_await stream.receive();
      if (!frame) break;
      collected.push_back(std::move(*frame));
    }
  }
  co_return session_command::ShareReply{stream_of(std::move(collected))};
}

runtime::Awaitable<session_command::CommandEnd> run_client_message(Execution execution,
                                                                   session_command::SessionCommand command) {
  auto share_step = execution.services.commands.share_step;
  auto run = run_share_event(execution.runtime, *share_step, std::move(command));
  co_return co_await std::move(run);
}

std::optional<session_command::DirectRun> run_search_direct(PlainCall call, session_command::SessionCommand& command) {
  const features::CommandRuntime& runtime = call.runtime;
  const ShareStepServices& services = *call.services.commands.share_step;
  if (command.message.message_type != kSearch || !command.share_batch.empty()) return std::nullopt;
  // A forwarder the answer may need runs on this worker.
  auto* worker = runtime::current_worker_context();
  if (worker == nullptr) return std::nullopt;
  // Every step before the query must end without a wait: the consent
  // check, the point share block and the points charge.
  if (services.entry.pool && features::consent_document_of(runtime).enabled) return std::nullopt;
  auto block = point_share_block_now(runtime, PointBlockSelector::SearchBlock);
  if (!block) return std::nullopt;
  auto charge = features::search_points_charge_now(runtime, services.gate, command.session.value_or(registry::SessionKey{}));
  if (!charge) return std::nullopt;

  const registry::SessionKey key = command.session.value_or(registry::SessionKey{});
  const ShareStepInput input{std::move(command.message), key, std::move(command.share_session), command.encoding};
  ShareStepResult answer = search_step_now(runtime, services, input, *block, *charge);
  end_completed_search(answer, kSearch, runtime.max_payload);
  if (answer.frames) return session_command::DirectRun(session_command::DirectReply(std::move(*answer.frames)));
  return session_command::DirectRun(
      session_command::ShareReply{reply_of(runtime, input.message, key, std::move(answer), worker->get_executor())});
}

}  // namespace brellix::features
