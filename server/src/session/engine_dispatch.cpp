// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine_parts.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "observability/event_line.h"
#include "protocol/browse_relay.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/scalars.h"
#include "protocol/server_control.h"
#include "runtime/escaped_failure.h"
#include "session_command/command_executor.h"

namespace brellix::session::detail {

// ======================================================================
// Commands

SessionCommand Engine::new_command(Kind kind, Message message) const {
  SessionCommand command;
  command.kind = kind;
  command.session = c().session_key();
  command.message = std::move(message);
  command.encoding = c().encoding;
  command.peer = c().peer;
  command.channel_list = c().channel_list();
  return command;
}

void Engine::note_unknown(std::uint16_t message_type) {
  if (!session_command::note_unknown_frame_type(c().rare_parts().unknown_types, message_type)) return;
  observability::write_event_line("BRELLIX_UNKNOWN_FRAME_DROPPED {} message_type={}", label(), message_type);
}

Awaitable<Step> Engine::write_direct_answer(std::expected<SharedBytes, protocol::FrameError> frame) {
  Step step;
  if (!frame) {
    step = close::Framing;
  } else {
    step = co_await write_client_frame(std::move(*frame));
  }
  co_return step;
}

// ======================================================================
// Dispatch

Awaitable<Step> Engine::dispatch(Message message, std::optional<SharedBytes> attached, bool negotiation,
                                 bool from_decoder) {
  // 1. The extension's capability range.
  if (session_command::is_capability_range_type(message.message_type)) {
    return dispatch_capability_first(std::move(message), std::move(attached), negotiation, from_decoder);
  }
  return dispatch_unclaimed(std::move(message), std::move(attached));
}

Awaitable<Step> Engine::dispatch_capability_first(Message message, std::optional<SharedBytes> attached,
                                                  bool negotiation, bool from_decoder) {
  bool handled = false;
  Step step = co_await dispatch_capability(message, negotiation, from_decoder, handled);
  if (handled) co_return step;
  co_return co_await dispatch_unclaimed(std::move(message), std::move(attached));
}

Awaitable<Step> Engine::dispatch_unclaimed(Message message, std::optional<SharedBytes> attached) {
  const std::uint16_t type = message.message_type;
  const bool online = c().phase == SessionPhase::Online;
  // 2. Direct answers.
  if (auto answer = protocol::reply_215_with_217(message, c().services->values.max_payload)) {
    return write_direct_answer(std::move(*answer));
  }
  if (online && type == 4) {
    return write_direct_answer(*protocol::echo_type4_frame(message, c().services->values.max_payload));
  }
  if (online) {
    if (auto answer = protocol::reply_10123_with_10124(message, c().services->values.max_payload)) {
      return write_direct_answer(std::move(*answer));
    }
  }
  // 3. Ignored types.
  if (session_command::is_ignored_client_type(type)) return runtime::ready<Step>(std::nullopt);
  // 4. Early online rules.
  if (online) {
    if (type == 621) {
      bool due = !attached && c().login_completed_at &&
                 c().services->clock->now() - *c().login_completed_at > c().services->values.motd_interval;
      if (!due) return runtime::ready<Step>(std::nullopt);
    }
    if (type == 642) return runtime::ready<Step>(std::nullopt);
    if (type == 752) {
      auto ping = protocol::parse_751_752(message);
      if (ping.is_parsed() && protocol::is_server_pong(type, ping.value().user.view())) {
        c().activity.note_pong(c().services->clock->now());
        if (c().registration) c().registration->mark_ping_answered();
        return runtime::ready<Step>(std::nullopt);
      }
    }
  }
  // 5. Before the login only the login family remains.
  if (!online) {
    if (c().phase == SessionPhase::AwaitingLogin) {
      if (session_command::is_share_session_type(type)) return runtime::ready<Step>(std::nullopt);
      return login_phase(std::move(message));
    }
    if (type == 2) return runtime::ready<Step>(SessionCloseReason::rejected(LoginFrameError::second_login()));
    return runtime::ready<Step>(SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type)));
  }
  // 6 to 11. The catalogue, with the root search step 1 passed on.
  if (auto row = features::catalogue_row(type)) {
    return dispatch_catalogued(std::move(message), row->entry, std::move(attached));
  }
  // 12. Fallback.
  return dispatch_fallback(std::move(message));
}

Awaitable<Step> Engine::dispatch_capability(Message message, bool negotiation, bool from_decoder,
                                            // kept alive by: the caller, which owns the flag and awaits this call
                                            bool& claimed) {
  const std::uint16_t type = message.message_type;
  const bool online = c().phase == SessionPhase::Online;
  Step step;
  claimed = true;
  if (online && type == 9274 && c().capabilities.hash_proof) {
    auto request = protocol::qeb::parse_hash_request(message.payload.view());
    if (std::holds_alternative<protocol::qeb::Find>(request)) {
      // A root search is a share message.
      claimed = false;
      co_return step;
    }
    co_return co_await hash_request(std::move(request));
  }
  if (online && type == 9277 && c().capabilities.hash_proof) {
    co_return co_await hash_reply(message);
  }
  if (online && type == 9240 && c().capabilities.share_done) {
    start_share_done();
    co_return step;
  }
  if (online && type == 9230 && c().capabilities.compression && from_decoder) {
    auto unpacked = unpack_compressed_container(message.payload.view(), c().client_payload_limit());
    if (!unpacked) {
      observability::write_event_line("BRELLIX_QEB_CHUNK_REJECTED {} reason={} payload_len={}", label(),
                                      describe(unpacked.error()), message.payload.size());
      co_return close::Framing;
    }
    // Ahead of anything unpacked earlier and still waiting: the container's
    // messages follow the one that carried them.
    auto& unpacked_list = c().rare_parts().unpacked;
    unpacked_list.insert(unpacked_list.begin(), std::make_move_iterator(unpacked->begin()),
                       std::make_move_iterator(unpacked->end()));
    co_return step;
  }
  if (type == 9200 && negotiation) {
    auto reply = negotiate_capabilities(message.payload.view(), false, true);
    if (!reply) co_return SessionCloseReason::rejected(LoginFrameError::malformed_login());
    auto frame = protocol::encode_typed_frame(reply->message_type, reply->payload, c().services->values.max_payload);
    if (!frame) co_return close::Framing;
    step = co_await write_client_frame(std::move(*frame));
    if (!step) {
      c().capabilities = SessionCapabilities(reply->capabilities);
      if (c().login) c().login->accepted_capabilities = std::move(reply->capabilities.accepted);
      c().set_fingerprint(c().capabilities.fingerprint);
    }
    co_return step;
  }
  if (type == 9205 && c().fingerprint()) {
    if (record_client_fingerprint(*c().fingerprint(), message.payload.view())) {
      observability::write_event_line("BRELLIX_QEB_FINGERPRINT_MALFORMED {} payload_len={}", label(),
                                      message.payload.size());
    }
    co_return step;
  }
  note_unknown(type);
  co_return step;
}

Awaitable<Step> Engine::dispatch_catalogued(Message message, CatalogueEntry entry,
                                            std::optional<SharedBytes> attached) {
  const std::uint16_t type = message.message_type;
  if (entry.forwarding == Forwarding::ShareWait) return forward_share(std::move(message));
  if ((type == 617 || type == 827 || type == 830) && !c().channel_list()) return runtime::ready<Step>(close::Io);
  if ((type == 400 || type == 401) && !c().user_name) return runtime::ready<Step>(close::Io);
  if (!c().session_key()) return runtime::ready<Step>(close::Io);

  auto read = features::read_catalogued(entry, message, c().encoding);
  if (!read) {
    if (read.error() == features::Unread::UnknownType) note_unknown(type);
    return runtime::ready<Step>(std::nullopt);
  }
  const bool refused = read->kind == Kind::RefusedPayload;
  SessionCommand command = new_command(read->kind, std::move(message));
  command.attached_text = attached;
  command.parsed = std::move(read->parsed);
  if (refused) {
    // A refusal answers from the type alone: the payload goes no further.
    command.message.payload = {};
    command.parsed.reset();
    command.attached_text.reset();
  }
  if (type == 10112) {
    auto since_epoch = c().services->clock->system_now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    command.request_time = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  }
  switch (entry.forwarding) {
    case Forwarding::Watched:
      return forward_frames(std::move(command), entry.drain && !refused);
    case Forwarding::Unwatched:
      return forward_frames(std::move(command), entry.drain);
    case Forwarding::Membership:
      return forward_membership(std::move(command));
    case Forwarding::Topic:
      return forward_topic(std::move(command));
    case Forwarding::ChannelQuery: {
      const auto& parsed = std::get<protocol::PublicMessage>(*command.parsed);
      if (!attached && read_channel_command(parsed.text.view())) {
        return forward_channel_query(std::move(command.message), parsed);
      }
      return forward_frames(std::move(command), true);
    }
    case Forwarding::ShareWait:
      break;
  }
  return runtime::ready<Step>(std::nullopt);
}

Awaitable<Step> Engine::dispatch_fallback(Message message) {
  const std::uint16_t type = message.message_type;
  Step step;
  if (type == 7) co_return step;
  if (type == 11) co_return co_await online_password_check();
  if (type == 2) co_return co_await reject_second_login();
  if (type == 6 || session_command::is_server_link_type(type)) {
    co_return SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type));
  }
  note_unknown(type);
  co_return step;
}

// ======================================================================
// Forwarding

Engine::InPlaceCommand Engine::start_in_place(SessionCommand command) {
  InPlaceCommand started;
  const auto& dispatch = c().services->dispatch;
  auto executor = dispatch ? dispatch->in_place_executor() : std::nullopt;
  if (!executor) {
    started.ended = close::EventQueueClosed;
    return started;
  }
  // Without an executor the command is dropped: it ends without an answer.
  if (!*executor) {
    started.ended = close::Io;
    return started;
  }
  started.kind = command.kind;
  started.message_type = command.message.message_type;
  started.running.emplace((*executor)->execute_session_command(std::move(command)));
  return started;
}

void Engine::contain_escaped(const InPlaceCommand& command, std::exception_ptr escaped) {
  // Cancellation (the executor was stopped) ends the reader too.
  auto failure = runtime::escaped_failure(escaped);
  if (!failure) std::rethrow_exception(std::move(escaped));
  // Only the command's answer is lost: it went with its frame.
  session_command::log_command_failure(command.kind, command.message_type, *failure);
}

// kept alive by: the caller, which owns the command and awaits this call
Awaitable<Outcome<session_command::CommandEnd>> Engine::run_command(SessionCommand&& command) {
  using R = Outcome<session_command::CommandEnd>;
  auto started = start_in_place(std::move(command));
  if (!started.running) co_return R(std::unexpect, *started.ended);
  std::optional<R> end;
  std::exception_ptr escaped;
  try {
    end.emplace(co_await std::move(*started.running));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    contain_escaped(started, std::move(escaped));
    end.emplace(std::unexpect, close::Io);
  }
  co_return std::move(*end);
}

Step Engine::send_command(SessionCommand command, std::optional<session_command::AnswerSender> answer) {
  const auto& dispatch = c().services->dispatch;
  if (!dispatch || !dispatch->submit(std::move(command), task_executor(), std::move(answer))) {
    return close::EventQueueClosed;
  }
  return std::nullopt;
}

Awaitable<Step> Engine::write_frames(registry::EncodedFrames frames) {
  Step step;
  for (const auto& frame : frames) {
    step = co_await write_client_frame(frame);
    if (step) break;
  }
  co_return step;
}

Awaitable<session_command::DirectReply>* Engine::DirectStart::rest() {
  return run ? std::get_if<Awaitable<session_command::DirectReply>>(&*run) : nullptr;
}

Engine::DirectStart Engine::start_direct(SessionCommand& command) {
  DirectStart start;
  const auto& dispatch = c().services->dispatch;
  auto executor = dispatch ? dispatch->in_place_executor() : std::nullopt;
  if (!executor || !*executor) return start;
  try {
    start.run = (*executor)->run_direct(command);
  } catch (...) {
    start.escaped = std::current_exception();
  }
  return start;
}

Awaitable<Engine::DirectStart> Engine::finish_direct(Awaitable<session_command::DirectReply> rest) {
  DirectStart finished;
  try {
    auto answer = co_await std::move(rest);
    finished.run.emplace(std::move(answer));
  } catch (...) {
    finished.escaped = std::current_exception();
  }
  co_return finished;
}

// Runs the command in place as `run_command` does, in this frame: a command
// answered by frames, the most common kind, takes no frame of the reader's
// between this one and its own. One that the executor can run as a plain
// call takes no task frame and no reply channel either. The frame of every
// forwarded command stays within the blocks the thread keeps for reuse:
// the rarer ways (a call that waits, a command run as a task, what escaped
// a call) take a frame of their own, and writing the answer another, each
// of them small. One frame for all of it was larger than those blocks, and
// cost an allocation and a free at every command.
Awaitable<Step> Engine::forward_frames(SessionCommand command, bool drain) {
  co_return co_await forward_started(command, drain);
}

// Not a coroutine: the plain call runs here, in the forwarding frame's turn,
// and only what is left to await is a frame.
// kept alive by: forward_frames' frame, which owns the command and awaits what this answers
Awaitable<Step> Engine::forward_started(SessionCommand& command, bool drain) {
  auto direct = start_direct(command);
  if (direct.rest() == nullptr && !direct.escaped && direct.run) {
    return write_reply(direct_reply(std::move(*direct.run)), drain);
  }
  if (!direct.run && !direct.escaped) return forward_for_reply(command, drain);
  return forward_waiting(InPlaceCommand{std::nullopt, std::nullopt, command.kind, command.message.message_type},
                         std::move(direct), drain);
}

Outcome<session_command::FrameList> Engine::direct_reply(session_command::DirectRun run) {
  // A share reply is no answer of a command forwarded for its frames.
  auto* answer = std::get_if<session_command::DirectReply>(&run);
  if (answer && *answer) return std::move(**answer);
  return Outcome<session_command::FrameList>(std::unexpect, close::Io);
}

// kept alive by: forward_frames' frame, which owns the command and awaits what this answers
Awaitable<Step> Engine::forward_for_reply(SessionCommand& command, bool drain) {
  auto reply = co_await run_for_reply<session_command::FrameList>(std::move(command));
  co_return co_await write_reply(std::move(reply), drain);
}

Awaitable<Step> Engine::forward_waiting(InPlaceCommand named, DirectStart direct, bool drain) {
  if (auto* rest = direct.rest()) direct = co_await finish_direct(std::move(*rest));
  Outcome<session_command::FrameList> reply(std::unexpect, close::Io);
  if (direct.escaped) {
    // As for a command run in its own task: its answer is lost with it.
    contain_escaped(named, std::move(direct.escaped));
  } else if (direct.run) {
    reply = direct_reply(std::move(*direct.run));
  }
  co_return co_await write_reply(std::move(reply), drain);
}

Awaitable<Step> Engine::write_reply(Outcome<session_command::FrameList> reply, bool drain) {
  Step step;
  if (!reply) co_return reply.error();
  if (!reply->empty()) step = co_await write_frames(std::move(*reply));
  if (!step && drain) {
    auto start = drain_if_queued(step);
    if (start.needed) step = co_await drain_outbound(std::move(start.first));
  }
  co_return step;
}

}  // namespace brellix::session::detail
