#include <algorithm>
#include <string>
#include <utility>

#include "features/command/user_commands.h"
#include "features/command/reserved_nicks.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "protocol/frame.h"
#include "protocol/login.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "registry/registry_checks.h"
#include "registry/secret_bytes.h"
#include "registry/session_key.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::PasswordCheckReply;
using session_command::SessionCommand;

namespace {

using Form = PasswordCheckReply::Form;

PasswordCheckReply refusal(const Execution& execution) {
  return {Form::CheckRefusal, execution.frames.invalid_login};
}

}  // namespace

CommandResult run_password_check(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  if (command.logged_in != 0) {
    PasswordCheckReply reply{Form::Silent, std::nullopt};
    if (auto payload = texts::render_already_logged_in_bytes(runtime.locale, command.encoding)) {
      if (auto frame = protocol::error_frame(payload->view(), runtime.max_payload)) {
        reply = {Form::Notice, std::move(*frame)};
      }
    }
    co_return reply;
  }
  auto parsed = protocol::parse_password_check(command.message);
  if (parsed.status() != protocol::ParseStatus::Parsed) {
    co_return refusal(execution);
  }
  auto request = std::move(parsed).value();
  auto password = registry::make_secret(request.password);
  // Wiped on release: the request's copy is not kept past this point.
  std::fill(request.password.begin(), request.password.end(), '\0');
  // The name is CP932 whatever the session's text flag says.
  auto name = protocol::decode_text(request.nick, protocol::Encoding::Cp932);
  if (!name || !persistence::validate_account_name(*name, persistence::wide_name_mode()) ||
      features::is_reserved_nick_word(runtime, *name)) {
    co_return refusal(execution);
  }
  auto online = registry::is_name_online(*runtime.registry, *name);
  if (!online) {
    observability::write_event_line("BRELLIX_PASSWORD_CHECK_DEGRADED registry={}", registry::describe(online.error()));
    co_return PasswordCheckReply{Form::Silent, std::nullopt};
  }
  if (*online || !runtime.login_auth) {
    co_return refusal(execution);
  }
  // Only a registered account whose stored password verifies passes.
  auto check = runtime.login_auth->verify_account_password(*name, password->view());
  auto verified = co_await std::move(check);
  if (!verified) {
    observability::write_event_line("BRELLIX_PASSWORD_CHECK_DEGRADED account={}", registry::describe(verified.error()));
    co_return PasswordCheckReply{Form::Silent, std::nullopt};
  }
  if (!*verified) {
    co_return refusal(execution);
  }
  auto ok = protocol::encode_password_ok_frame(runtime.max_payload);
  if (!ok) {
    observability::write_event_line("BRELLIX_PASSWORD_CHECK_DEGRADED response={}", protocol::describe(ok.error()));
    co_return PasswordCheckReply{Form::Silent, std::nullopt};
  }
  co_return PasswordCheckReply{Form::CheckAnswer, std::move(*ok)};
}

}  // namespace brellix::features
