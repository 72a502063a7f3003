// The pieces the channel text commands share: the command being read, the
// channel preamble, "Server" replies and the nested run of a rebuilt
// protocol message. Internal to the channel text interpreter; each function
// runs in the command's task and holds no lock across an await.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
#include <string_view>

#include "features/command/user_commands.h"
#include "features/text_commands/text_command.h"
#include "links/store/linked_servers.h"
#include "persistence/main_database.h"
#include "registry/login_auth.h"
#include "registry/terminal.h"
#include "session_command/session_command.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// One text command: the outer command (which ends with the text command's own
// answer or with the end of the nested command it runs), the sender's
// snapshot, the text as the entry rules rewrote it, and the row that took it.
struct TextCommandInput {
  session_command::SessionCommand command;
  registry::SessionSnapshot sender;
  std::string text;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  TextCommand row = TextCommand::Speech;

  registry::UserLevel level() const { return sender.identity().level; }

  // Typed passwords (">ghost", ">server setpasswords", ">server reboot")
  // leave nothing behind in this copy.
  ~TextCommandInput();
};

// Runs the row's command; the input lives in the caller's frame.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_text_command(Execution execution, TextCommandInput& input);
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_admin_text_command(Execution execution, TextCommandInput& input);
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_server_text_command(Execution execution, TextCommandInput& input);

// The channel preamble: the channel field decoded and the sender's
// membership. The stored name, or nothing when the command was answered
// already (`outcome`: nothing to say for an undecodable field, an invalid
// name or a non-member; 255 without an answer for a poisoned registry).
struct Preamble {
  std::optional<std::string> stored;
  session_command::CommandEnd outcome;
};
Preamble channel_preamble(const Execution& execution, TextCommandInput& input);

// The invite alias the settings hold now; empty when none is set or the
// settings cannot be read.
std::string read_invite_alias(const CommandRuntime& runtime);

// The outer command answered by `frames`: outcome 10.
session_command::CommandEnd reply_with(registry::EncodedFrames frames);
// The outer command ended without an answer: outcome 255.
session_command::CommandEnd fail_without_reply();

// A client message whose end is the outer command's, with the sender's key,
// text flag and address, and the channel as its reply route when one is
// given; the caller sets the message, whose type's handler runs it.
session_command::SessionCommand nested_command(TextCommandInput& input,
                                               const std::optional<std::string>& route_channel);
// The protocol message of `type` over `payload`, read by its type's parser
// in the message table when the table has one; `malformed` is set when that
// parser refused the payload. Either way the message is forwarded as a
// client message: a refused payload runs with the parsed value absent.
// `encoding`: the sender's text flag.
struct Rebuilt {
  protocol::Message message;
  std::optional<session_command::ParsedMessage> parsed;
  bool malformed = false;
};
Rebuilt rebuild_message(std::uint16_t type, std::string payload, protocol::Encoding encoding);

// The channel's stored name in the sender's encoding, one space and the
// rest when there is one; nothing when the name does not encode.
std::optional<std::string> channel_payload(const TextCommandInput& input, std::string_view stored,
                                           std::string_view rest);
// Bytes up to 0x20 removed from both ends.
std::string trim_control_bytes(std::string_view bytes);

// A store read on the blocking pool under the login-authentication store
// gate; nothing when it cannot run or fails.
template <typename Read>
runtime::Awaitable<std::optional<typename std::invoke_result_t<Read&, const persistence::MainDatabase&>::value_type>>
read_store(features::CommandRuntime runtime, Read read) {
  using Value = typename std::invoke_result_t<Read&, const persistence::MainDatabase&>::value_type;
  std::optional<Value> answer;
  if (runtime.login_auth && runtime.database) {
    auto call = [database = runtime.database, read = std::move(read)]() mutable -> registry::StoreResult<Value> {
      return read(*database);
    };
    auto job = runtime.login_auth->run_store_call(std::move(call));
    auto done = co_await std::move(job);
    if (done) answer.emplace(std::move(*done));
  }
  co_return answer;
}

// The same on the linked-server store: nothing without a repository.
template <typename Read>
runtime::Awaitable<std::optional<typename std::invoke_result_t<Read&, const links::LinkedServerRepository&>::value_type>>
read_link_store(features::CommandRuntime runtime, std::shared_ptr<const links::LinkedServerRepository> repo,
                Read read) {
  using Value = typename std::invoke_result_t<Read&, const links::LinkedServerRepository&>::value_type;
  std::optional<Value> answer;
  if (runtime.login_auth && repo) {
    auto call = [repo = std::move(repo), read = std::move(read)]() mutable -> registry::StoreResult<Value> {
      return read(*repo);
    };
    auto job = runtime.login_auth->run_store_call(std::move(call));
    auto done = co_await std::move(job);
    if (done) answer.emplace(std::move(*done));
  }
  co_return answer;
}

}  // namespace brellix::features
