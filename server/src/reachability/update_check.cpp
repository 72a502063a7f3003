#include "reachability/update_check.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "observability/event_line.h"
#include "reachability/http_body.h"
#include "reachability/service_transport.h"
#include "runtime/stop_wait.h"
#include "settings/document_reader.h"
#include "settings/store/snapshot_load.h"
#include "support/unicode.h"

namespace brellix::reachability {
namespace {

constexpr std::array kReleaseFields{
    settings::field<&ReleaseNotice::version>("version", settings::Presence::Required),
    settings::field<&ReleaseNotice::released>("released"),
    settings::field<&ReleaseNotice::url>("url"),
    settings::field<&ReleaseNotice::sha256>("sha256"),
    settings::field<&ReleaseNotice::notes>("notes"),
};
const settings::DocumentShape kReleaseShape{"AvailableRelease", kReleaseFields, {}, settings::UnknownKeys::Skip};

struct CheckResponse {
  std::optional<ReleaseNotice> latest;
  bool operator==(const CheckResponse&) const = default;
};
using LatestCodec = settings::OptionalCodec<settings::DocumentCodec<ReleaseNotice, kReleaseShape>>;
// Absent `latest` means none in the object form; the array form must hold
// its one element.
constexpr std::array kObjectResponseFields{
    settings::field<&CheckResponse::latest, LatestCodec>("latest"),
};
constexpr std::array kArrayResponseFields{
    settings::field<&CheckResponse::latest, LatestCodec>("latest", settings::Presence::Required),
};
const settings::DocumentShape kObjectResponseShape{"CheckResponse", kObjectResponseFields, {},
                                                   settings::UnknownKeys::Skip};
const settings::DocumentShape kArrayResponseShape{"CheckResponse", kArrayResponseFields, {},
                                                  settings::UnknownKeys::Skip};

std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc{} || end != part.data() + part.size()) return 0;
  return value;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

struct CurlEasy {
  CURL* handle = curl_easy_init();
  ~CurlEasy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

std::optional<std::string> fetch_https(const std::string& url, const std::optional<std::string>& ca_file,
                                       std::chrono::milliseconds timeout) {
  if (url.size() < 8 || !url.starts_with("https://")) {
    observability::write_event_line("BRELLIX_UPDATE_CHECK_REJECTED not-https");
    return std::nullopt;
  }
  CurlEasy curl;
  if (!curl_ready() || curl.handle == nullptr) {
    observability::write_event_line("BRELLIX_UPDATE_CHECK_DEGRADED error={}", "the HTTP client cannot start");
    return std::nullopt;
  }
  LimitedBody download(kUpdateReplyLimit);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.handle;
  const std::string agent(kUserAgent);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  if (ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_limited_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  const CURLcode code = curl_easy_perform(h);
  if (download.over_limit) {
    observability::write_event_line("BRELLIX_UPDATE_CHECK_DEGRADED error=the reply body is over {} bytes",
                                    kUpdateReplyLimit);
    return std::nullopt;
  }
  if (code != CURLE_OK) {
    const std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    observability::write_event_line("BRELLIX_UPDATE_CHECK_DEGRADED error={}", text);
    return std::nullopt;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    observability::write_event_line("BRELLIX_UPDATE_CHECK_DEGRADED error=HTTP status {}", status);
    return std::nullopt;
  }
  if (!support::is_valid_utf8(download.body)) return std::nullopt;
  return std::move(download.body);
}

}  // namespace

std::string percent_encode_query_value(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool is_newer_version(std::string_view release, std::string_view running) {
  const auto left = version_parts(release);
  const auto right = version_parts(running);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t a = i < left.size() ? left[i] : 0;
    const std::uint64_t b = i < right.size() ? right[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::expected<std::optional<ReleaseNotice>, CheckResponseError> read_check_response(std::string_view body) {
  const std::string_view trimmed = support::trim_white_space(body);
  const auto& shape = trimmed.starts_with('[') ? kArrayResponseShape : kObjectResponseShape;
  auto read = settings::read_document_from_text<CheckResponse>(body, shape);
  if (!read) return std::unexpected(CheckResponseError::Invalid);
  return std::move(read->latest);
}

std::string update_check_url(std::string_view endpoint, const UpdateIdentity& identity) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::string url(endpoint);
  url.append("?product=").append(percent_encode_query_value(identity.product));
  url.append("&version=").append(percent_encode_query_value(identity.version));
  url.append("&os=").append(percent_encode_query_value(identity.os));
  url.append("&arch=").append(percent_encode_query_value(identity.arch));
  return url;
}

std::optional<ReleaseNotice> build_update_check_request(std::string_view endpoint, const UpdateIdentity& identity,
                                                       const UpdateFetch& fetch) {
  auto body = fetch(update_check_url(endpoint, identity));
  if (!body) return std::nullopt;
  auto read = read_check_response(*body);
  if (!read || !*read) return std::nullopt;
  if (!is_newer_version((*read)->version, identity.version)) return std::nullopt;
  return std::move(**read);
}

UpdateFetch https_update_fetch(std::optional<std::string> ca_file, std::chrono::milliseconds timeout) {
  return [ca_file = std::move(ca_file), timeout](const std::string& url) { return fetch_https(url, ca_file, timeout); };
}

std::optional<UpdateFetch> make_update_fetch() {
  if (std::getenv("BRELLIX_UPDATE_CHECK_OFFLINE") != nullptr) {
    observability::write_event_line(
        "BRELLIX_UPDATE_CHECK_OFFLINE BRELLIX_UPDATE_CHECK_OFFLINE is set; the update endpoint is never contacted");
    return std::nullopt;
  }
  return https_update_fetch(outbound_ca_file());
}

runtime::Awaitable<void> run_update_check_task(UpdateCheckTaskContext context, std::chrono::seconds initial_delay) {
  runtime::Clock& clock = *context.clock;
  // Offline: nothing is ever fetched and the notice stays as it starts, empty.
  if (!context.fetch) co_return;
  bool stopped = co_await runtime::sleep_or_stop(clock, context.stop, clock.now() + initial_delay);
  while (!stopped) {
    auto load = [database = context.database] { return settings::load_settings_snapshot(database); };
    auto loaded = co_await runtime::run_blocking(*context.pool, std::move(load));
    if (loaded && *loaded) {
      const auto& settings = (*loaded)->settings;
      if (!settings.update_check_enabled || settings.update_check_endpoint.empty()) {
        context.notice->store(std::nullopt);
      } else {
        auto check = [endpoint = settings.update_check_endpoint, identity = context.identity, fetch = *context.fetch] {
          return build_update_check_request(endpoint, identity, fetch);
        };
        auto checked = co_await runtime::run_blocking(*context.pool, std::move(check));
        if (!checked) {
          observability::write_event_line("BRELLIX_UPDATE_CHECK_DEGRADED join error={}",
                                          runtime::describe(checked.error()));
        } else {
          context.notice->store(std::move(*checked));
        }
      }
    }
    stopped = co_await runtime::sleep_or_stop(clock, context.stop, clock.now() + std::chrono::seconds(3600));
  }
}

}  // namespace brellix::reachability
