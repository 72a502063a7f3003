// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine_parts.h"

#include <optional>
#include <utility>
#include <variant>

namespace brellix::session::detail {

// ======================================================================
// Forwarding

Awaitable<Step> Engine::run_command(SessionCommand command) {
  const auto& dispatch = c_.services->dispatch;
  Step step;
  if (!dispatch || !co_await dispatch->run(std::move(command))) step = close::EventQueueClosed;
  co_return step;
}

Step Engine::send_command(SessionCommand command) {
  const auto& dispatch = c_.services->dispatch;
  if (!dispatch || !dispatch->submit(std::move(command), task_executor())) return close::EventQueueClosed;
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

Awaitable<Step> Engine::forward_frames(SessionCommand command, bool drain) {
  auto [sender, receiver] = runtime::make_oneshot<session_command::FrameList>();
  command.reply = std::move(sender);
  Step step = co_await run_command(std::move(command));
  if (!step) {
    auto reply = ready_reply(receiver);
    if (!reply) reply.emplace(co_await await_reply(receiver));
    if (!*reply) {
      step = reply->error();
    } else {
      step = co_await write_frames(**reply);
      if (!step && drain) step = co_await drain_outbound();
    }
  }
  co_return step;
}

// ======================================================================
// Special forwarding waits

Awaitable<Step> Engine::forward_stream(SessionCommand command) {
  using Reply = session_command::IgnoreListReply;
  using Element = session_command::IgnoreListItem;
  using R = Outcome<std::optional<Element>>;  // nothing: the stream ended
  auto [sender, receiver] = runtime::make_oneshot<Reply>();
  command.reply = std::move(sender);
  Step step;
  std::optional<Reply> reply;
  auto answer = co_await run_for_reply(std::move(command), receiver);
  if (!answer) {
    step = answer.error();
  } else if (!answer->stream) {
    step = close::Io;
  } else {
    reply.emplace(std::move(*answer));
  }
  bool ended = false;
  while (!step && !ended) {
    auto element = runtime::branch(reply->stream->source(), [](std::expected<Element, runtime::QueueError> value)
                                                                -> std::optional<R> {
      if (!value) return R(std::optional<Element>());
      return R(std::optional<Element>(std::move(*value)));
    });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), held_branch<R>(), std::move(element));
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (!*event) {
      ended = true;
    } else if ((*event)->failure) {
      step = close::Io;
    } else {
      step = co_await write_client_frame(std::move((*event)->frame));
    }
  }
  co_return step;
}

// The transfer counts answer nothing when the sender's terminal is not found.
Awaitable<Step> Engine::forward_transfer_counts(SessionCommand command) {
  using Answer = std::optional<session_command::FrameList>;
  auto [sender, receiver] = runtime::make_oneshot<Answer>();
  command.reply = std::move(sender);
  Step step;
  auto reply = co_await run_for_reply(std::move(command), receiver);
  if (!reply) {
    step = reply.error();
  } else if (*reply) {
    step = co_await write_frames(**reply);
  }
  co_return step;
}

}  // namespace brellix::session::detail
