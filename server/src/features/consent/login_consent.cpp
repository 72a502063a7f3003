#include "features/consent/login_consent.h"

#include <chrono>

#include "observability/event_line.h"
#include "persistence/consent_store.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

settings::ConsentDocument consent_document_of(const CommandRuntime& runtime) {
  settings::ConsentDocument document;
  if (!runtime.settings) return document;
  const auto current = runtime.settings->session_settings();
  if (!current) return document;
  return settings::consent_document_of(current->consent);
}

std::optional<std::string> consent_name_of(const CommandRuntime& runtime) {
  if (!runtime.settings || !runtime.settings->consent_enabled()) return std::nullopt;
  const auto current = runtime.settings->session_settings();
  if (!current || !current->consent.enabled) return std::nullopt;
  return current->login_message_sender;
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<bool> lacks_login_consent(CommandRuntime runtime, runtime::BlockingPool& pool,
                                             std::string name) {
  bool lacking = false;
  if (runtime.database) {
    auto job = [database = runtime.database, consent = consent_document_of(runtime), name = std::move(name)] {
      return persistence::read_login_consent(*database, consent, name, unix_now());
    };
    auto state = co_await runtime::run_blocking(pool, std::move(job));
    if (state && *state) {
      lacking = **state == persistence::ConsentState::Required || **state == persistence::ConsentState::Banned;
    } else {
      observability::write_event_line("OPENNAP_CONSENT_DEGRADED error_id=state-unreadable");
    }
  }
  co_return lacking;
}

// kept alive by: the scheduler or the test that owns the pool, and the calling command, which holds the runtime
runtime::Awaitable<bool> consent_blocks_chat(const CommandRuntime& runtime, runtime::BlockingPool& pool, std::string name) {
  if (!runtime.settings || !runtime.settings->consent_enabled()) co_return false;
  const auto consent = consent_document_of(runtime);
  if (!consent.enabled || !consent.chat_block) co_return false;
  auto check = lacks_login_consent(runtime, pool, std::move(name));
  co_return co_await std::move(check);
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<bool> record_consent_reply(CommandRuntime runtime, runtime::BlockingPool& pool,
                                              registry::SessionKey sender, std::string target, std::string text) {
  auto consent = consent_document_of(runtime);
  const auto consent_name = consent_name_of(runtime);
  std::optional<std::string> nick;
  if (consent.enabled && consent_name && runtime.database && ascii_lower(target) == ascii_lower(*consent_name) &&
      runtime.registry) {
    auto snapshot = runtime.registry->snapshot_session(sender);
    if (snapshot && *snapshot && (*snapshot)->is_open()) nick = (*snapshot)->identity().nick;
  }
  if (nick) {
    auto job = [database = runtime.database, consent = std::move(consent), nick = std::move(*nick),
                text = std::move(text)] {
      persistence::LoginConsentStore store{*database, {}};
      return persistence::record_consent_attempt(store, consent, nick, text, unix_now());
    };
    auto recorded = co_await runtime::run_blocking(pool, std::move(job));
    if (!recorded || !*recorded) observability::write_event_line("OPENNAP_CONSENT_DEGRADED error_id=reply-not-recorded");
  }
  co_return nick.has_value();
}

}  // namespace brellix::features
