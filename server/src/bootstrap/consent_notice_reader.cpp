#include "bootstrap/consent_notice_reader.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "persistence/consent_store.h"
#include "runtime/scheduler.h"
#include "settings/consent_document.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::bootstrap {
namespace {

// Whole Unix seconds; 0 before 1970.
std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

settings::ConsentDocument consent_document(const settings::OpenNapSettings& snapshot) {
  const auto& consent = snapshot.consent;
  settings::ConsentDocument document;
  document.enabled = consent.enabled;
  document.body = consent.body;
  document.accept_phrase = consent.accept_phrase;
  document.chat_block = consent.chat_block;
  document.transfer_block = consent.transfer_block;
  document.mistype_ban_enabled = consent.mistype_ban_enabled;
  document.mistype_ban_attempts = consent.mistype_ban_attempts;
  document.mistype_ban_hours = consent.mistype_ban_hours;
  document.retention_days = consent.retention_days;
  return document;
}

runtime::Awaitable<session::ConsentNoticeDue> read_notice_due(std::shared_ptr<const persistence::MainDatabase> database,
                                                              runtime::BlockingPool* pool,
                                                              session::LoginSettings settings, std::string user_name) {
  using Due = session::ConsentNoticeDue;
  if (!settings.snapshot) co_return Due::Yes;
  auto job = [database, consent = consent_document(*settings.snapshot), name = std::move(user_name)] {
    return persistence::read_login_consent(*database, consent, name, unix_now());
  };
  auto state = co_await runtime::run_blocking(*pool, std::move(job));
  if (!state || !*state) co_return Due::Unreadable;
  switch (**state) {
    case persistence::ConsentState::Required:
    case persistence::ConsentState::Banned: co_return Due::Yes;
    case persistence::ConsentState::Disabled:
    case persistence::ConsentState::Approved: break;
  }
  co_return Due::No;
}

}  // namespace

session::ConsentStatusReader make_consent_notice_reader(persistence::MainDatabase database,
                                                        runtime::BlockingPool& pool) {
  auto shared = std::make_shared<const persistence::MainDatabase>(std::move(database));
  return [shared, pool = &pool](session::LoginSettings settings, std::string user_name) {
    return read_notice_due(shared, pool, std::move(settings), std::move(user_name));
  };
}

}  // namespace brellix::bootstrap
