// The update check: once an hour the server asks the configured HTTPS
// endpoint for the latest release and keeps it in the update notice when it
// is newer than the running version. The request and the reading of the
// reply are pure or blocking functions (run them on the blocking pool); the
// task is a coroutine on the runtime that ends with its stop watch.
// The texts of a release are stored unchanged; none is fetched or run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "reachability/release_notice.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"

namespace brellix::reachability {

// The identity sent with every request.
struct UpdateIdentity {
  std::string_view product;
  std::string_view version;
  std::string_view os;
  std::string_view arch;
};
inline constexpr UpdateIdentity kRunningIdentity{"brellix-server", "1.1.6", "windows", "x86_64"};

// Longest reply body read; a longer one is a fetch failure.
inline constexpr std::size_t kUpdateReplyLimit = 65'536;

// ASCII letters, digits, "-", "." and "_" pass; every other byte becomes
// "%XX" with upper-case digits ("~" included).
std::string percent_encode_query_value(std::string_view text);

// Whether `release` is newer than `running`: both split at ".", each part an
// unsigned decimal (an optional leading "+"; anything else, or over 64 bits,
// counts as 0), missing parts 0, the first differing part decides.
bool is_newer_version(std::string_view release, std::string_view running);

enum class CheckResponseError : std::uint8_t { Invalid };

// A `CheckResponse` body: the release of `latest`, or none when it is absent
// or null. Object or array form; unknown keys skipped; a key given twice, a
// null text, a release without `version` or anything after the document
// fails it.
std::expected<std::optional<ReleaseNotice>, CheckResponseError> read_check_response(std::string_view body);

// URL in, body text out, or none (the fetch writes its own lines).
using UpdateFetch = std::function<std::optional<std::string>(const std::string& url)>;

// "{endpoint without trailing '/'}?product=..&version=..&os=..&arch=..".
std::string update_check_url(std::string_view endpoint, const UpdateIdentity& identity);

// One check: the release when the endpoint reports a newer one, else none.
// Blocking.
std::optional<ReleaseNotice> build_update_check_request(std::string_view endpoint, const UpdateIdentity& identity,
                                                       const UpdateFetch& fetch);

// The real fetch: https only ("BRELLIX_UPDATE_CHECK_REJECTED not-https" and
// no connection otherwise), 15 s for the whole exchange, no redirect
// followed, the peer always verified (`ca_file` the only anchors when
// given), a body over kUpdateReplyLimit refused. Transport and status
// failures write "BRELLIX_UPDATE_CHECK_DEGRADED error={text}"; a body that
// is not UTF-8 gives none without a line.
UpdateFetch https_update_fetch(std::optional<std::string> ca_file,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15));

// None when BRELLIX_UPDATE_CHECK_OFFLINE is present with any value (printing
// "BRELLIX_UPDATE_CHECK_OFFLINE BRELLIX_UPDATE_CHECK_OFFLINE is set; the
// update endpoint is never contacted" once), else the real fetch with the
// outbound CA setting.
std::optional<UpdateFetch> make_update_fetch();

struct UpdateCheckTaskContext {
  runtime::Clock* clock = nullptr;       // outlives the task
  runtime::BlockingPool* pool = nullptr; // outlives the task
  runtime::WatchReceiver<bool> stop;
  persistence::MainDatabase database;
  std::shared_ptr<ReleaseNoticeCell> notice;
  std::optional<UpdateFetch> fetch;  // none: offline, the notice stays empty
  UpdateIdentity identity = kRunningIdentity;
};

// Waits `initial_delay`, then every 3,600 s: loads the settings (a failure
// retries after the wait, the notice unchanged), empties the notice when the
// switch is off or the endpoint empty, else checks on the blocking pool and
// stores the result (a job that cannot be joined writes
// "BRELLIX_UPDATE_CHECK_DEGRADED join error={error}" and changes nothing).
runtime::Awaitable<void> run_update_check_task(UpdateCheckTaskContext context, std::chrono::seconds initial_delay);

}  // namespace brellix::reachability
