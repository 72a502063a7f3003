// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine_parts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "features/sharing/session_share_runtime.h"
#include "features/sharing/share_intake.h"
#include "observability/event_line.h"
#include "protocol/qeb/capability.h"
#include "protocol/qeb/hash.h"
#include "runtime/bulk_turn.h"
#include "support/crypto.h"

namespace brellix::session::detail {

namespace {

// How many bytes of waiting result frames go out in one write when the
// session does not compress.
constexpr std::size_t kJoinedResultBytes = 64 * 1024;
// Room made at once for the waiting elements of one write (a page of hits).
constexpr std::size_t kJoinedResultsReserved = 128;

// Waits until the session's share changes sent so far are committed, then
// says so on `done`.
Awaitable<void> spool_written_then_notify(std::shared_ptr<features::SessionShareRuntime> share_runtime,
                                          std::shared_ptr<session_command::ShareSession> share_session,
                                          runtime::OneshotSender<std::uint8_t> done) {
  co_await share_runtime->await_share_spool_flush(std::move(share_session));
  (void)done.send(0);
}

// One share-done operation, answered on `sender` when the totals are known.
Awaitable<void> compute_share_done(std::shared_ptr<features::SessionShareRuntime> share_runtime,
                                   std::shared_ptr<session_command::ShareSession> share_session,
                                   runtime::OneshotSender<ShareDoneOutput> sender) {
  auto totals = co_await share_runtime->share_done_totals(std::move(share_session));
  (void)sender.send(std::move(totals));
}

}  // namespace

// ======================================================================
// Share messages

// A share change takes back the attaches still waiting for the files it names.
void Engine::cancel_pending_attaches(const Message& message) {
  if (!session_command::is_share_list_frame(message.message_type)) return;
  if (!c().rare || (c().rare->attaches.queued.empty() && !c().rare->attaches.in_progress)) return;
  AttachQueue& attaches = c().rare->attaches;
  features::for_each_named_share(message, [&attaches](const std::string* raw_path) {
    attaches.cancel(raw_path ? std::optional<std::string>(*raw_path) : std::nullopt);
  });
}

// The share-list messages that already lie complete behind `command`'s
// travel in the same command, which holds the batch pending until it is
// answered; a message of another type stays for the next frame step.
void Engine::gather_share_batch(SessionCommand& command) {
  bool with_additions = features::adds_shares(command.message.message_type);
  for (;;) {
    std::optional<Message> next;
    if (c().rare && !c().rare->unpacked.empty()) {
      auto& unpacked = c().rare->unpacked;
      if (!session_command::is_share_list_frame(unpacked.front().message_type)) break;
      next.emplace(std::move(unpacked.front()));
      unpacked.pop_front();
    } else {
      // Only frames already complete in the decoder; the socket is not read.
      auto decoded = c().decoder.next();
      if (!decoded || !*decoded) break;
      advance_receipts(protocol::kFrameHeaderSize + (*decoded)->payload.size());
      c().activity.note_received((*decoded)->message_type, c().services->clock->now());
      if (!session_command::is_share_list_frame((*decoded)->message_type)) {
        rare_state().parked.emplace(std::move(**decoded));
        break;
      }
      next.emplace(std::move(**decoded));
    }
    std::uint16_t next_type = next->message_type;
    with_additions |= features::adds_shares(next_type);
    cancel_pending_attaches(*next);
    command.share_batch.push_back(std::move(*next));
  }
  command.share_pending = share_side().begin_share_change(c().share_session(), with_additions);
}

// Every share change sent before an own browse is committed first: the
// browse reads the store on a connection of its own. A long list takes the
// writer many rounds, so the session is served meanwhile.
Awaitable<Step> Engine::await_own_changes_committed() {
  Step step;
  auto [written_sender, written] = runtime::make_oneshot<std::uint8_t>();
  boost::asio::co_spawn(task_executor(),
                        spool_written_then_notify(*c().services->share_runtime, c().share_session(),
                                                  std::move(written_sender)),
                        boost::asio::detached);
  using WrittenEvent = std::optional<OutboundItem>;  // nothing: the changes are in
  using RW = Outcome<WrittenEvent>;
  bool committed = false;
  while (!step && !committed) {
    auto outbound = runtime::branch(c().outbound.receiver.source(),
                                    [](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<RW> {
                                      if (!item) return RW(std::unexpect, close::Io);
                                      return RW(WrittenEvent(std::move(*item)));
                                    });
    // A wait task that went without answering lets the browse go on.
    auto done = runtime::branch(written.source(),
                                [](std::expected<std::uint8_t, runtime::OneshotError>) -> std::optional<RW> {
                                  return RW(WrittenEvent());
                                });
    auto wait = runtime::select(stop_branch<RW>(), close_branch<RW>(), std::move(outbound), std::move(done),
                                read_branch<RW>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (*event) {
      step = co_await write_outbound_item(std::move(**event));
    } else {
      committed = true;
    }
  }
  co_return step;
}

Awaitable<Step> Engine::forward_share(Message message) {
  const std::uint16_t type = message.message_type;
  const auto admission = share_admission();
  if (admission == features::ShareAdmission::StorageUnavailable) {
    co_return co_await answer_share_storage_unavailable(message);
  }
  if (admission != features::ShareAdmission::Forward) {
    co_return co_await answer_share_command_degraded(message, features::share_refusal_id(admission));
  }

  SessionCommand command = new_command(Kind::ClientMessage, message);
  command.share_session = c().share_session();
  cancel_pending_attaches(message);
  if (session_command::is_share_list_frame(type)) gather_share_batch(command);
  // Made only for a command sent on: a plain call answers without it.
  std::optional<runtime::OneshotReceiver<session_command::CommandEnd>> receiver;
  Step step;
  if (features::is_own_browse(message, *c().user_name)) step = co_await await_own_changes_committed();
  // A search runs as a plain call in this frame where it can: answered by
  // its frames, or by the stream of what goes on elsewhere.
  std::optional<session_command::ShareReply> reply;
  bool answered = false;
  if (!step) {
    // A search's first page is read in this frame, for up to the worker's
    // budget, in the worker's bulk turn: what already waits on this worker
    // (other sessions' messages) runs first, and the searches of several
    // sessions take one turn per pass of the worker's queue between them.
    if (type == 200) co_await runtime::bulk_turn(task_executor());
    const InPlaceCommand named{std::nullopt, std::nullopt, command.kind, command.message.message_type};
    auto direct = start_direct(command);
    if (auto* rest = direct.rest()) direct = co_await finish_direct(std::move(*rest));
    if (direct.escaped) {
      contain_escaped(named, std::move(direct.escaped));
      step = close::Io;
    } else if (auto* frames = direct.run ? std::get_if<session_command::DirectReply>(&*direct.run) : nullptr) {
      answered = true;
      if (*frames) {
        step = co_await write_result_frames(std::move(**frames));
      } else {
        step = close::Io;
      }
    } else if (auto* share = direct.run ? std::get_if<session_command::ShareReply>(&*direct.run) : nullptr) {
      if (!share->stream) {
        step = close::Io;
      } else {
        reply.emplace(std::move(*share));
      }
    }
  }
  if (answered) co_return step;
  if (!step && !reply) {
    auto [sender, made] = runtime::make_oneshot<session_command::CommandEnd>();
    receiver.emplace(std::move(made));
    step = send_command(std::move(command), std::move(sender));
  }
  // The reply wait: items are still written at once.
  using ReplyEvent = std::variant<OutboundItem, session_command::ShareReply>;
  using RR = Outcome<ReplyEvent>;
  while (!step && !reply) {
    auto outbound = runtime::branch(c().outbound.receiver.source(),
                                    [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<RR> {
                                      if (!item) return RR(std::unexpect, close::Io);
                                      return RR(std::move(*item));
                                    });
    auto answer = runtime::branch(
        receiver->source(),
        [](std::expected<session_command::CommandEnd, runtime::OneshotError> value) -> std::optional<RR> {
          if (!value) return RR(std::unexpect, close::Io);
          auto share = session_command::answer_as<session_command::ShareReply>(std::move(*value));
          if (!share || !share->stream) return RR(std::unexpect, close::Io);
          return RR(std::move(*share));
        });
    auto wait = runtime::select(stop_branch<RR>(), close_branch<RR>(), std::move(outbound), std::move(answer),
                                read_branch<RR>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (auto* item = std::get_if<OutboundItem>(&*event)) {
      step = co_await write_outbound_item(std::move(*item));
    } else {
      reply.emplace(std::move(std::get<session_command::ShareReply>(*event)));
    }
  }
  // The result stream: items are held so that no frame comes between its
  // elements.
  using Element = std::optional<SharedBytes>;  // nothing: the stream ended
  using RE = Outcome<Element>;
  bool ended = false;
  while (!step && !ended) {
    auto element = runtime::branch(reply->stream->source(),
                                   [](std::expected<SharedBytes, runtime::QueueError> value) -> std::optional<RE> {
                                     if (!value) return RE(Element());
                                     return RE(Element(std::move(*value)));
                                   });
    auto wait = runtime::select(stop_branch<RE>(), close_branch<RE>(), held_branch<RE>(), std::move(element),
                                read_branch<RE>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (!*event) {
      ended = true;
    } else {
      SharedBytes bytes = std::move(**event);
      // Elements already waiting are joined up to a limit, so that they leave
      // in one write and the writer's compression sees runs across them. They
      // are taken first and copied once into a buffer of their total size; a
      // lone element goes out as it is.
      const std::size_t join_limit = result_join_limit();
      {
        // Gone before the write: the joined copy is all that stays.
        std::size_t total = bytes.size();
        std::vector<SharedBytes> waiting;
        while (total < join_limit) {
          auto more = reply->stream->try_receive();
          if (!more) break;
          if (waiting.empty()) waiting.reserve(kJoinedResultsReserved);
          total += more->size();
          waiting.push_back(std::move(*more));
        }
        if (!waiting.empty()) {
          protocol::ByteBuffer joined(total);
          joined.append(bytes.view());
          for (const auto& more : waiting) joined.append(more.view());
          bytes = joined.freeze();
        }
      }
      step = co_await write_client_frame(std::move(bytes));
    }
  }
  co_return step;
}

std::size_t Engine::result_join_limit() const {
  return c().compression ? c().client_payload_limit() : kJoinedResultBytes;
}

// The frames of an answer made in this frame, joined as the result stream's
// waiting elements are: each run up to the limit leaves in one write.
Awaitable<Step> Engine::write_result_frames(session_command::FrameList frames) {
  Step step;
  const std::size_t join_limit = result_join_limit();
  std::size_t next = 0;
  while (!step && next < frames.size()) {
    const std::size_t first = next;
    std::size_t total = frames[next++].size();
    while (next < frames.size() && total < join_limit) total += frames[next++].size();
    SharedBytes bytes;
    if (next - first == 1) {
      bytes = std::move(frames[first]);
    } else {
      protocol::ByteBuffer joined(total);
      for (std::size_t i = first; i < next; ++i) joined.append(frames[i].view());
      bytes = joined.freeze();
    }
    step = co_await write_client_frame(std::move(bytes));
  }
  co_return step;
}

Awaitable<Step> Engine::answer_share_terminal(Message message) {
  auto answer = features::share_refusal_answer(message, c().services->values.max_payload, label());
  if (answer.framing_failed) co_return close::Framing;
  Step step;
  if (answer.frame) step = co_await write_client_frame(std::move(*answer.frame));
  co_return step;
}

Awaitable<Step> Engine::answer_share_storage_unavailable(Message message) {
  Step step;
  if (!c().share_unavailable_sent) {
    c().share_unavailable_sent = true;
    features::log_share_refusal(label(), features::share_refusal_id(features::ShareAdmission::StorageUnavailable),
                                message.message_type);
    if (c().services->login_settings) {
      auto settings = c().services->login_settings();
      if (auto notice =
              features::share_unavailable_notice(settings.locale, c().encoding, c().services->values.max_payload)) {
        step = co_await write_client_frame(std::move(*notice));
      }
    }
  }
  if (!step) step = co_await answer_share_terminal(message);
  co_return step;
}

Awaitable<Step> Engine::answer_share_command_degraded(Message message, std::string_view error_id) {
  features::log_share_refusal(label(), error_id, message.message_type);
  co_return co_await answer_share_terminal(message);
}

void Engine::start_share_done() {
  using ShareDone = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;
  auto [sender, receiver] = runtime::make_oneshot<ShareDone>();
  rare_state().share_done.push_back(std::move(receiver));
  const auto admission = share_admission();
  if (admission == features::ShareAdmission::RuntimeUnavailable ||
      admission == features::ShareAdmission::StorageUnavailable) {
    (void)sender.send(ShareDone(std::unexpect, "share-unavailable"));
    return;
  }
  boost::asio::co_spawn(task_executor(),
                        compute_share_done(*c().services->share_runtime, c().share_session(), std::move(sender)),
                        boost::asio::detached);
}

Awaitable<Step> Engine::answer_share_done(std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> output) {
  std::expected<SharedBytes, protocol::FrameError> frame;
  if (output) {
    frame = protocol::encode_typed_frame(9241, protocol::qeb::format_share_done_reply(output->first, output->second),
                                         c().services->values.max_payload);
  } else {
    observability::write_event_line("BRELLIX_QEB_SHARE_DONE_FAILED {} error_id={}", label(), output.error());
    frame = protocol::encode_typed_frame(9242, "1", c().services->values.max_payload);
  }
  co_return co_await write_direct_answer(std::move(frame));
}

// ======================================================================
// Hash attach

Awaitable<Step> Engine::send_hash_lines(std::vector<std::string> lines) {
  Step step;
  if (lines.empty()) co_return step;
  protocol::ByteBuffer joined;
  for (const auto& line : lines) {
    auto frame = protocol::encode_typed_frame(9275, line, c().services->values.max_payload);
    if (!frame) co_return close::Framing;
    joined.append(frame->view());
  }
  co_return co_await write_client_frame(joined.freeze());
}

namespace {

// A root request of the share side, run on a task of its own while the
// session keeps its connection serviced. Nothing when the share storage is
// not usable or it failed (the failure is logged).
template <typename T>
Awaitable<void> run_root_task(Awaitable<std::expected<T, std::string>> request,
                              runtime::OneshotSender<std::expected<T, std::string>> answer) {
  auto result = co_await std::move(request);
  (void)answer.send(std::move(result));
}

}  // namespace

template <typename T>
Awaitable<Outcome<RootAnswer<T>>> Engine::run_share_root_request(Awaitable<std::expected<T, std::string>> request) {
  using Answer = std::expected<T, std::string>;
  using R = Outcome<RootAnswer<T>>;
  auto [sender, receiver] = runtime::make_oneshot<Answer>();
  boost::asio::co_spawn(task_executor(), run_root_task<T>(std::move(request), std::move(sender)), boost::asio::detached);
  // A stop change to false does not end this wait.
  auto answered = runtime::branch(receiver.source(), [this](std::expected<Answer, runtime::OneshotError> value)
                                                         -> std::optional<R> {
    if (!value) return R(std::unexpect, close::Io);
    if (!*value) {
      observability::write_event_line("BRELLIX_QEB_HASH_DEGRADED {} error_id={}", label(), value->error());
      return R(RootAnswer<T>{});
    }
    return R(RootAnswer<T>{true, std::move(**value)});
  });
  auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(answered), held_branch<R>(),
                              read_branch<R>());
  co_return co_await std::move(wait);
}

void Engine::open_due_share_session() {
  // Keyed with a runtime and no share session: the login left it due.
  if (!c().share_keyed || c().share_session() || !c().services->share_runtime || !c().session_key() || !c().user_name) return;
  auto opened = share_side().open_share_session(*c().session_key(), *c().user_name);
  if (opened) c().set_share_session(std::move(*opened));
}

bool Engine::share_usable() {
  open_due_share_session();
  const auto& share_side = c().services->share_runtime;
  return share_side && c().share_session() && (*share_side)->state_code(*c().share_session()) >= 7;
}

features::SessionShareRuntime& Engine::share_side() const { return **c().services->share_runtime; }

features::ShareAdmission Engine::share_admission() {
  open_due_share_session();
  const auto& runtime = c().services->share_runtime;
  return features::admit_share_message(runtime ? runtime->get() : nullptr, c().share_keyed, c().share_session().get(),
                                       c().session_key().has_value());
}

namespace {

Awaitable<void> flush_then_notify(std::shared_ptr<features::SessionShareRuntime> share_runtime,
                                  std::shared_ptr<session_command::ShareSession> share_session,
                                  runtime::OneshotSender<std::uint8_t> done) {
  co_await share_runtime->flush_share_spool(std::move(share_session));
  (void)done.send(0);
}

}  // namespace

Awaitable<Step> Engine::hash_request(protocol::qeb::HashRequest request) {
  // The context owns its rare parts until the session ends.
  RareSessionParts& rare = c().rare_parts();
  AttachBatch batch;
  if (auto* attach = std::get_if<protocol::qeb::Attach>(&request)) {
    for (auto& file : attach->files) {
      HashAttachEntry entry;
      entry.file_name = file.raw_name;
      if (rare.hash_proof.failed_roots.contains(file.root)) {
        entry.rejection = 4;
      } else {
        entry.request = std::move(file);
      }
      batch.push_back(std::move(entry));
    }
  } else {
    HashAttachEntry malformed;
    malformed.rejection = 1;
    batch.push_back(std::move(malformed));
  }
  rare.attaches.queued.push_back(std::move(batch));
  Step step = co_await start_attach();
  // The queue of attaches is bounded by the terminal's byte limit: past it
  // the session takes no further message until the batch in progress has
  // settled.
  while (!step && rare.attaches.in_progress && rare.attaches.queued_bytes() > c().services->values.outbound_byte_limit) {
    using R = Outcome<std::uint8_t>;
    auto flushed = runtime::branch(rare.attaches.flush_done->source(),
                                   [](std::expected<std::uint8_t, runtime::OneshotError> byte) -> std::optional<R> {
                                     return R(byte ? *byte : std::uint8_t{1});
                                   });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(flushed), held_branch<R>(),
                                read_branch<R>());
    auto byte = co_await std::move(wait);
    if (!byte) {
      step = byte.error();
    } else {
      step = co_await attach_flushed(*byte);
    }
  }
  co_return step;
}

Awaitable<Step> Engine::start_attach() {
  Step step;
  AttachQueue& attaches = c().rare_parts().attaches;
  while (!step && !attaches.in_progress && !attaches.queued.empty()) {
    AttachBatch batch = std::move(attaches.queued.front());
    attaches.queued.pop_front();
    bool has_request = std::any_of(batch.begin(), batch.end(), [](const auto& e) { return e.request.has_value(); });
    if (!has_request || !share_usable()) {
      step = co_await settle_attach(std::move(batch), std::nullopt);
      continue;
    }
    attaches.in_progress.emplace(std::move(batch));
    // Shares announced just before the attach are committed first.
    auto [sender, receiver] = runtime::make_oneshot<std::uint8_t>();
    attaches.flush_done.emplace(std::move(receiver));
    boost::asio::co_spawn(task_executor(),
                          flush_then_notify(*c().services->share_runtime, c().share_session(), std::move(sender)),
                          boost::asio::detached);
  }
  co_return step;
}

Awaitable<Step> Engine::attach_flushed(std::uint8_t byte) {
  Step step;
  AttachQueue& attaches = c().rare_parts().attaches;
  attaches.flush_done.reset();
  AttachBatch batch = std::move(*attaches.in_progress);
  attaches.in_progress.reset();
  std::optional<std::vector<std::uint8_t>> answer;
  if (byte != 0) {
    observability::write_event_line("BRELLIX_QEB_HASH_DEGRADED {} error_id=attach-settle-lost", label());
  } else {
    std::vector<protocol::qeb::AttachedFile> files;
    for (const auto& entry : batch) {
      if (!entry.rejection && entry.request) files.push_back(*entry.request);
    }
    if (!files.empty() && share_usable()) {
      auto request = share_side().attach_roots(c().share_session(), std::move(files));
      auto outcome = co_await run_share_root_request(std::move(request));
      if (!outcome) {
        step = outcome.error();
      } else if (outcome->answered) {
        answer = std::move(outcome->value);
      }
    }
  }
  if (!step) step = co_await settle_attach(std::move(batch), std::move(answer));
  if (!step) step = co_await start_attach();
  co_return step;
}

Awaitable<Step> Engine::settle_attach(AttachBatch batch, std::optional<std::vector<std::uint8_t>> answer) {
  std::size_t undecided = 0;
  for (const auto& entry : batch) undecided += entry.rejection ? 0 : 1;
  bool usable_answer = answer && answer->size() == undecided;
  std::size_t next_code = 0;
  bool accepted_any = false;
  for (auto& entry : batch) {
    if (entry.rejection) continue;
    if (!usable_answer) {
      entry.rejection = 2;
      continue;
    }
    switch ((*answer)[next_code++]) {
      case 0: accepted_any = true; break;
      case 1: entry.rejection = 2; break;
      default: entry.rejection = 3; break;
    }
  }
  auto& proof = c().rare_parts().hash_proof;
  if (accepted_any && !proof.outstanding && !proof.next_due) {
    proof.next_due = c().services->clock->now() + proof.interval;
  }
  std::vector<std::string> lines;
  for (const auto& entry : batch) {
    if (!entry.rejection) continue;
    std::optional<std::string_view> name;
    if (entry.file_name) name = *entry.file_name;
    lines.push_back(protocol::qeb::format_reject_line(*entry.rejection, name));
  }
  co_return co_await send_hash_lines(lines);
}

Awaitable<Step> Engine::hash_deadline() {
  Step step;
  auto& proof = c().rare_parts().hash_proof;
  auto now = c().services->clock->now();
  if (proof.outstanding && now >= proof.outstanding->reply_deadline) {
    auto challenge = *proof.outstanding;
    auto elapsed = proof.clear_challenge(now);
    co_return co_await settle_hash_proof(ProofOutcome::Timeout, challenge, elapsed);
  }
  if (!proof.outstanding && proof.next_due && now >= *proof.next_due) {
    std::array<std::uint8_t, 16> random{};
    (void)support::fill_random(random);
    std::uint64_t seed = 0;
    std::uint64_t piece_choice = 0;
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | random[static_cast<std::size_t>(i)];
    for (int i = 15; i >= 8; --i) piece_choice = (piece_choice << 8) | random[static_cast<std::size_t>(i)];
    features::SessionShareRuntime::PickedShare picked;
    if (share_usable()) {
      auto request = share_side().pick_root(c().share_session(), seed);
      auto outcome = co_await run_share_root_request(std::move(request));
      if (!outcome) co_return outcome.error();
      if (outcome->answered) picked = outcome->value;
    }
    if (!picked.found) {
      // No share with a root: no challenge until an attach is accepted.
      proof.next_due.reset();
      co_return step;
    }
    HashChallenge challenge;
    challenge.root = picked.root;
    challenge.size = picked.size;
    challenge.piece = piece_choice % piece_count(picked.size);
    challenge.sent_at = c().services->clock->now();
    challenge.reply_deadline = challenge.sent_at + proof.reply_timeout;
    proof.outstanding = challenge;
    proof.next_due.reset();
    co_return co_await write_direct_answer(protocol::encode_typed_frame(
        9276, protocol::qeb::format_challenge(challenge.root, challenge.piece), c().services->values.max_payload));
  }
  co_return step;
}

Awaitable<Step> Engine::hash_reply(Message message) {
  Step step;
  auto& proof = c().rare_parts().hash_proof;
  if (!proof.outstanding) co_return step;
  auto challenge = *proof.outstanding;
  auto answer = protocol::qeb::parse_proof_answer(message.payload);
  ProofOutcome outcome = ProofOutcome::Mismatch;
  if (auto* absent = std::get_if<protocol::qeb::Absent>(&answer)) {
    if (absent->root != challenge.root || absent->chunk_index != challenge.piece) co_return step;
    outcome = ProofOutcome::Absent;
  } else if (auto* piece = std::get_if<protocol::qeb::Proof>(&answer)) {
    if (piece->root != challenge.root || piece->chunk_index != challenge.piece) co_return step;
    outcome = protocol::qeb::verify_chunk_proof(challenge.root, challenge.size, challenge.piece, piece->nodes,
                                                piece->data.span())
                  ? ProofOutcome::Ok
                  : ProofOutcome::Mismatch;
  }
  auto elapsed = proof.clear_challenge(c().services->clock->now());
  co_return co_await settle_hash_proof(outcome, challenge, elapsed);
}

Awaitable<Step> Engine::settle_hash_proof(ProofOutcome outcome, HashChallenge challenge,
                                          std::chrono::nanoseconds elapsed) {
  Step step;
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string short_root = protocol::qeb::format_hash_hex(challenge.root).substr(0, 16);
  observability::write_event_line("BRELLIX_QEB_HASH_PROOF {} result={} root={} piece={} elapsed_ms={}", label(),
                                  outcome_text(outcome), short_root, challenge.piece, elapsed_ms);
  if (outcome == ProofOutcome::Ok || !share_usable()) co_return step;
  auto request = share_side().remove_root(c().share_session(), challenge.root,
                                                              static_cast<std::uint8_t>(outcome));
  auto removed = co_await run_share_root_request(std::move(request));
  if (!removed) co_return removed.error();
  if (!removed->answered || removed->value == 0) co_return step;
  c().rare_parts().hash_proof.failed_roots.insert(challenge.root);
  if (c().services->operation_log && c().user_name) {
    observability::OperationEvent event;
    event.name = "transfer.hash_proof_failed";
    event.category = observability::OperationCategory::Transfer;
    event.with("username", std::string(*c().user_name))
        .with("ip", c().peer.ip_text())
        .with("root", short_root)
        .with("piece", challenge.piece)
        .with("elapsedMs", static_cast<std::uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms))
        .with("result", std::string(outcome_text(outcome)));
    if (observability::record_operation_event(c().services->operation_log, event) !=
        observability::OperationQueueResult::Queued) {
      observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=transfer.hash_proof_failed");
    }
  }
  std::vector<std::string> lines;
  lines.push_back(protocol::qeb::format_removed_line(static_cast<std::uint16_t>(outcome), challenge.root));
  co_return co_await send_hash_lines(lines);
}

}  // namespace brellix::session::detail
