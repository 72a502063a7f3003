#include "admin/settings/settings_console.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "admin/errors.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/console_link_password.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registered_accounts.h"
#include "registry/console_session.h"
#include "registry/registry_checks.h"
#include "registry/session_key.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::ReadDocument;

// The link password is written only: no answer carries it, and left out
// (or empty) it keeps the stored one.
constexpr std::array<FieldSpec, 3> kConsoleFields = {{
    {"consoleUsername", FieldKind::Text},
    {"consoleSpeed", FieldKind::U8},
    {"consoleLinkPassword", FieldKind::Text, documents::Presence::Defaulted},
}};

// The link password a request gives, or none when it keeps the stored one.
const std::string* given_link_password(const ReadDocument& document) {
  const auto* password = std::get_if<std::string>(&document[2]);
  return password && !password->empty() ? password : nullptr;
}

constexpr std::string_view kPageName = "console_settings";

struct ConsolePageState {
  std::shared_ptr<const SettingsFrameState> frame;
  ConsolePageParts parts;
  SettingsFamily page;
};
using SharedState = std::shared_ptr<const ConsolePageState>;

settings::SettingsResult<settings::OpenNapSettings> apply_console(settings::OpenNapSettings settings,
                                                                  const ReadDocument& document) {
  const auto speed = std::get<std::uint64_t>(document[1]);
  // The settings load refuses a faster one: the next start would fail.
  if (speed > kFastestConsoleSpeed) {
    return settings::settings_failure(settings::OpenNapSettingsErrorKind::InvalidSettings);
  }
  if (const auto* password = given_link_password(document);
      password && !persistence::valid_console_link_password(*password)) {
    return settings::settings_failure(settings::OpenNapSettingsErrorKind::InvalidSettings);
  }
  // The account-name check of the load, in the snapshot's name mode.
  auto named = settings::set_console_username(std::move(settings), std::get<std::string>(document[0]));
  if (!named) return named;
  named->console_speed = static_cast<std::uint8_t>(speed);
  return named;
}

void write_console(const settings::OpenNapSettings& settings, settings::JsonTextWriter& writer) {
  write_text_member(writer, "consoleUsername", settings.console_username);
  write_number_member(writer, "consoleSpeed", settings.console_speed);
}

// Whether another holds the name: a registered account, or a terminal
// online under it that is not the console's own.
std::expected<bool, http::Response> console_name_taken(const ConsolePageState& state, std::string_view name) {
  auto account =
      persistence::find_registered_user_by_key(state.frame->database, persistence::derive_username_key(name));
  if (!account) return std::unexpected(family_unavailable_response(kPageName));
  if (account->has_value()) return true;
  if (!state.parts.registry) return false;
  if (state.parts.cell) {
    if (auto console = state.parts.cell->snapshot();
        console && registry::name_key(console->name) == registry::name_key(name)) {
      return false;
    }
  }
  auto online = registry::is_name_online(*state.parts.registry, name);
  if (!online) return std::unexpected(family_unavailable_response(kPageName));
  return *online;
}

FamilyReplaceOutcome replace_console(const ConsolePageState& state, const ReadDocument& document,
                                     std::uint64_t revision, const std::string& actor) {
  auto taken = console_name_taken(state, std::get<std::string>(document[0]));
  if (!taken) return std::move(taken.error());
  if (*taken) return error_response(409, "console_username_in_use");
  auto outcome = replace_settings_family(*state.frame, state.page, document, revision, actor);
  const auto* password = given_link_password(document);
  if (!password || !std::holds_alternative<settings::OpenNapSettingsRecord>(outcome)) return outcome;
  // Stored only once the rest of the page is: a refused page keeps it too.
  if (!persistence::save_console_link_password(state.frame->database, *password, actor)) {
    return family_unavailable_response(kPageName);
  }
  if (state.parts.registry) state.parts.registry->set_console_link_password(registry::make_secret(*password));
  return outcome;
}

runtime::Awaitable<http::Response> put_console_settings(SharedState state, http::Request request) {
  http::Response answer;
  const auto* admin = request.extensions.get<AuthenticatedAdmin>();
  auto read = documents::read_json_document(request.headers, request.body, kConsoleSettingsDocument);
  persistence::wipe_secret(request.body);  // it may carry the link password in clear
  const auto expected_revision = parse_if_match_revision(request.headers);
  if (admin == nullptr) {
    answer = settings_unauthenticated_response();
  } else if (!read) {
    answer = read.error().answer();
  } else if (!expected_revision) {
    answer = error_response(428, "if_match_required");
  } else {
    auto job = [state, document = std::move(*read), revision = *expected_revision,
                actor = settings_actor(*admin)]() mutable {
      auto outcome = replace_console(*state, document, revision, actor);
      if (auto* password = std::get_if<std::string>(&document[2])) persistence::wipe_secret(*password);
      // Run here, on the pool, so that it finishes even when the client
      // leaves before the answer.
      if (std::holds_alternative<settings::OpenNapSettingsRecord>(outcome)) {
        follow_console_settings(*state->frame->control, state->parts);
      }
      return outcome;
    };
    auto outcome = co_await runtime::run_blocking(*state->frame->pool, std::move(job));
    if (!outcome) {
      answer = family_unavailable_response(kPageName);
    } else if (auto* record = std::get_if<settings::OpenNapSettingsRecord>(&*outcome)) {
      answer = json_response(200, settings_family_document(state->page, *record));
    } else {
      answer = std::move(std::get<http::Response>(*outcome));
    }
  }
  co_return answer;
}

}  // namespace

const documents::DocumentSpec kConsoleSettingsDocument{"ConsoleSettingsDocument", kConsoleFields, true};

void follow_console_settings(settings::OpenNapSettingsControl& control, const ConsolePageParts& parts) {
  if (!parts.cell) return;
  bool renamed = false;
  parts.cell->change([&](std::unique_ptr<registry::ConsoleSession>& session) {
    if (!session) return;
    const std::string name = *control.console_name.read_ignoring_poison();
    const std::uint8_t speed = control.console_speed.load(std::memory_order_acquire);
    if (session->name() != name) {
      if (registry::rename_console_session(session, name, speed, protocol::Encoding::Cp932)) {
        renamed = true;
      } else {
        observability::write_event_line("BRELLIX_CONSOLE_DEGRADED error_id=console-rename-not-registered");
      }
    }
    if (!registry::set_console_link_speed(*session, speed)) {
      observability::write_event_line("BRELLIX_CONSOLE_DEGRADED error_id=console-speed-not-registered");
    }
  });
  if (renamed && parts.activate) parts.activate();
}

http::Router console_settings_routes(std::shared_ptr<const SettingsFrameState> state, ConsolePageParts parts) {
  SettingsFamily page;
  page.path = kConsoleSettingsPath;
  page.name = kPageName;
  page.document = &kConsoleSettingsDocument;
  page.write = write_console;
  page.invalid_status = 400;
  http::Router router;
  add_settings_family(router, state, std::make_shared<const SettingsFamily>(page));
  page.apply = apply_console;
  auto shared =
      std::make_shared<const ConsolePageState>(ConsolePageState{std::move(state), std::move(parts), std::move(page)});
  router.route(kConsoleSettingsPath, "PUT", http::bind_state<put_console_settings>(shared));
  return router;
}

}  // namespace brellix::admin
