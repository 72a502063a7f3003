// The interface between the client sessions and the command executor: the
// listener's command dispatch hands every session command to an executor, one
// execution per command, and the command's end comes back as its result.
// Contract: a command ends with its answer (nothing to say is an answer) or
// without one (`FailedWithoutReply`), which ends the sending session with
// `Io`. Implementations are shared by every task of a listener.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/select.h"
#include "session_command/login.h"
#include "session_command/session_command.h"

namespace brellix::session_command {

// The one-byte result of one execution.
enum class CommandOutcome : std::uint8_t {
  // 0 to 6: a registered login was rejected with that rejection code.
  LoginActivated = 7,
  Done = 10,
  FailedWithoutReply = 255,
};

inline CommandOutcome login_rejected(RegisteredLoginRejection rejection) {
  return static_cast<CommandOutcome>(static_cast<std::uint8_t>(rejection));
}

// How one execution ended: its outcome and, unless it failed without one,
// its answer. Made from an outcome (nothing to say, or no answer for
// `FailedWithoutReply`) or from an answer (`Done`), so that a handler ends
// with `co_return frames;` or `co_return CommandOutcome::Done;`.
struct CommandEnd {
  CommandEnd(CommandOutcome ended = CommandOutcome::Done) : outcome(ended) {}  // NOLINT: implicit on purpose
  template <typename Answer>
    requires(!std::is_same_v<std::decay_t<Answer>, CommandEnd> && std::is_constructible_v<CommandAnswer, Answer &&>)
  CommandEnd(Answer&& given) : answer(std::forward<Answer>(given)) {}  // NOLINT: implicit on purpose

  CommandOutcome outcome = CommandOutcome::Done;
  CommandAnswer answer;
};

// The answer of `end` in the form its caller waits for: that form, or the
// form's empty value for nothing to say or an answer of another form;
// nothing when the command failed without an answer, and for a nickname
// check, whose form has no empty value, when it gave no check answer. A
// membership reply read for frames gives its frames; its notices are
// delivered as it goes.
template <typename Form>
std::optional<Form> answer_as(CommandEnd end) {
  if (end.outcome == CommandOutcome::FailedWithoutReply) return std::nullopt;
  if (auto* given = std::get_if<Form>(&end.answer)) return std::move(*given);
  if constexpr (std::is_same_v<Form, NickCheckAnswer>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<Form, FrameList>) {
    if (auto* membership = std::get_if<MembershipReply>(&end.answer)) return std::move(membership->frames);
    return Form{};
  } else {
    return Form{};
  }
}

// The event line of a command that something escaped: its kind, the message
// type whose handler ran (0 for a command no message type names) and what
// escaped. Written by whoever contains the command: the reader that awaited
// it in place, or the listener's dispatch for one started apart.
void log_command_failure(SessionCommandKind kind, std::uint16_t message_type, std::string_view failure);

// The answer of a command run with `run_direct`: the frames that answer it,
// or nothing when it ended without an answer (as for `FailedWithoutReply`,
// this ends the sending session with `Io`).
using DirectReply = std::optional<FrameList>;
// What `run_direct` came to: the answer of a command that ended in the
// caller's frame, or the rest of one that must wait, for the caller to await
// in place (it keeps what it borrows alive itself); for a share message, the
// reply stream of an answer that goes on elsewhere, which the caller
// forwards as it forwards any share reply.
using DirectRun = std::variant<DirectReply, runtime::Awaitable<DirectReply>, ShareReply>;

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual runtime::Awaitable<CommandEnd> execute_session_command(SessionCommand command) = 0;
  // A command answered by frames, run as a plain call as far as it goes
  // without waiting, with no task frame and no reply channel of its own: for
  // a reader that would await it in place. Nothing, with `command` left as
  // it was, for a command that has no such form; the caller then runs it
  // with `execute_session_command`.
  virtual std::optional<DirectRun> run_direct(SessionCommand& command) {
    (void)command;
    return std::nullopt;
  }
};

}  // namespace brellix::session_command
