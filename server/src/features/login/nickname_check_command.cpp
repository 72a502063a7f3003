#include <string>
#include <utility>

#include "features/login/login_phase_commands.h"
#include "features/command/reserved_nicks.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "registry/registry_checks.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

constexpr std::uint16_t kNicknameFree = 8;
constexpr std::uint16_t kNicknameTaken = 9;
constexpr std::uint16_t kNicknameInvalid = 10;

// 9 (taken) for a registered or online name, 8 (free) for a free one; every
// failure of a lookup answers 9, so a name is reported free only when both
// lookups answered.
runtime::Awaitable<std::uint16_t> check_nickname(features::CommandRuntime runtime, std::string_view payload) {
  // Always CP932, whatever the session's own text flag.
  auto name = protocol::decode_text(payload, protocol::Encoding::Cp932);
  if (!name) co_return kNicknameInvalid;
  if (!persistence::validate_account_name(*name, persistence::wide_name_mode())) co_return kNicknameInvalid;
  if (features::is_nick_reserved(runtime, *name)) co_return kNicknameInvalid;
  if (!runtime.login_auth) {
    observability::write_event_line("BRELLIX_NICKNAME_CHECK_DEGRADED account={}",
                                    registry::describe(registry::LoginAuthError::VerifierUnavailable));
    co_return kNicknameTaken;
  }
  auto lookup = runtime.login_auth->is_registered_account_name(*name);
  auto registered = co_await std::move(lookup);
  if (!registered) {
    observability::write_event_line("BRELLIX_NICKNAME_CHECK_DEGRADED account={}", registry::describe(registered.error()));
    co_return kNicknameTaken;
  }
  if (*registered) co_return kNicknameTaken;
  auto online = registry::is_name_online(*runtime.registry, *name);
  if (!online) {
    observability::write_event_line("BRELLIX_NICKNAME_CHECK_DEGRADED registry={}", registry::describe(online.error()));
    co_return kNicknameTaken;
  }
  co_return *online ? kNicknameTaken : kNicknameFree;
}

}  // namespace

CommandResult run_nickname_check(Execution execution, SessionCommand command) {
  auto check = check_nickname(execution.runtime, command.message.payload.view());
  const std::uint16_t answer = co_await std::move(check);
  auto frame = protocol::encode_frame({answer, {}}, execution.runtime.max_payload);
  // A frame that cannot be built answers nothing, which ends the session.
  if (!frame) co_return CommandOutcome::FailedWithoutReply;
  co_return session_command::NickCheckAnswer{std::move(*frame)};
}

}  // namespace brellix::features
