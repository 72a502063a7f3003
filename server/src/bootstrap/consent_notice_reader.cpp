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

runtime::Awaitable<session::ConsentNoticeDue> read_notice_due(std::shared_ptr<const persistence::MainDatabase> database,
                                                              runtime::BlockingPool* pool,
                                                              session::LoginSettings settings, std::string user_name) {
  using Due = session::ConsentNoticeDue;
  if (!settings.snapshot) co_return Due::Yes;
  auto job = [database, consent = settings::consent_document_of(settings.snapshot->consent), name = std::move(user_name)] {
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
