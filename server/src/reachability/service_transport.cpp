#include "reachability/service_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "observability/event_line.h"
#include "reachability/http_body.h"
#include "settings/document_reader.h"
#include "support/crypto.h"
#include "support/decimal.h"
#include "support/text_codec.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::reachability {
namespace {

constexpr std::string_view kDefaultRoot = "https://pellar.brellix.app";
constexpr std::string_view kDefaultIpv6Root = "https://ipv6.pellar.brellix.app";
constexpr std::string_view kDefaultDomain = "pellar.brellix.app";

std::optional<std::string> https_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text.starts_with("https://")) return std::nullopt;
  while (text.ends_with('/')) text.pop_back();
  return text;
}

struct Exchange {
  std::string body;
  bool limit_reached = false;
  std::optional<std::string> retry_after;  // the first value of the last reply head
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange.body.size() + bytes >= kReplyBodyLimit) {
    exchange.limit_reached = true;
    return 0;
  }
  exchange.body.append(data, bytes);
  return bytes;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    exchange.retry_after.reset();  // a new reply head (after an interim one)
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || exchange.retry_after) return bytes;
  if (!iequals(line.substr(0, colon), "retry-after")) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  // The first value of a list.
  if (const auto comma = value.find(','); comma != std::string_view::npos && !value.contains("GMT")) {
    value = value.substr(0, comma);
  }
  exchange.retry_after = std::string(value);
  return bytes;
}

struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

bool is_trim_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}


std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

struct ErrorBody {
  std::string error;
  bool operator==(const ErrorBody&) const = default;
};

constexpr std::array kErrorBodyFields{
    settings::field<&ErrorBody::error>("error", settings::Presence::Required),
};
const settings::DocumentShape kErrorBodyShape{"ErrorBody", kErrorBodyFields, {}, settings::UnknownKeys::Skip};

}  // namespace

ServiceEndpoints service_endpoints() {
  ServiceEndpoints endpoints{std::string(kDefaultRoot), std::string(kDefaultIpv6Root), std::string(kDefaultDomain)};
  if (auto root = https_setting("BRELLIX_PELLAR_ROOT")) endpoints.root = std::move(*root);
  if (auto root = https_setting("BRELLIX_PELLAR_IPV6_ROOT")) endpoints.ipv6_root = std::move(*root);
  return endpoints;
}

const std::optional<std::string>& outbound_ca_file() {
  static const std::optional<std::string> file = []() -> std::optional<std::string> {
    const char* value = std::getenv("BRELLIX_OUTBOUND_CA_FILE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }();
  return file;
}

HttpsTransport::HttpsTransport(std::chrono::milliseconds timeout, std::optional<std::string> ca_file)
    : timeout_(timeout), ca_file_(std::move(ca_file)) {}

std::optional<ServiceReply> HttpsTransport::send(const ServiceRequest& request) const {
  if (!curl_ready()) {
    observability::write_event_line("BRELLIX_PELLAR_UNREACHABLE error={}", "the HTTP client cannot start");
    return std::nullopt;
  }
  CurlHandle curl;
  if (curl.handle == nullptr) {
    observability::write_event_line("BRELLIX_PELLAR_UNREACHABLE error={}", "the HTTP client cannot start");
    return std::nullopt;
  }
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_IPRESOLVE,
                   request.family == AddressFamily::Ipv6Only ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (ca_file_) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 1);
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  if (request.method == HttpMethod::Post) lines.emplace_back("Expect:");
  for (const auto& line : lines) curl.headers = curl_slist_append(curl.headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
  const std::string empty;
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post: {
      const std::string& body = request.body ? *request.body : empty;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      break;
    }
    case HttpMethod::Delete:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  const CURLcode result = curl_easy_perform(h);
  // The Authorization value lives in `lines` and the slist: wipe both.
  for (auto& line : lines) std::fill(line.begin(), line.end(), '\0');
  for (curl_slist* item = curl.headers; item != nullptr; item = item->next) {
    std::fill(item->data, item->data + std::strlen(item->data), '\0');
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string error_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(result);
  if (result != CURLE_OK) {
    if (status > 0) {
      observability::write_event_line("BRELLIX_PELLAR_UNREADABLE status={} error={}", status,
                                      exchange.limit_reached ? "reply body reached the size limit" : error_text);
    } else {
      observability::write_event_line("BRELLIX_PELLAR_UNREACHABLE error={}", error_text);
    }
    return std::nullopt;
  }
  if (!support::is_valid_utf8(exchange.body)) {
    observability::write_event_line("BRELLIX_PELLAR_UNREADABLE status={} error={}", status,
                                    "reply body is not valid UTF-8");
    return std::nullopt;
  }
  ServiceReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.body = std::move(exchange.body);
  if (exchange.retry_after) reply.retry_after = parse_retry_after(*exchange.retry_after, support::unix_seconds(std::chrono::system_clock::now()));
  return reply;
}

bool PortCheckWindow::try_take_port_check_slot(Instant now) {
  std::lock_guard lock(mutex_);
  std::erase_if(instants_, [now](Instant at) { return now - at >= std::chrono::seconds(600); });
  if (instants_.size() >= 10) return false;
  instants_.push_back(now);
  return true;
}

void PortCheckWindow::fill_port_check_window(Instant now) {
  std::lock_guard lock(mutex_);
  while (instants_.size() < 10) instants_.push_back(now);
}

PellarLinkHandle new_pellar_link_handle(std::shared_ptr<const ServiceTransport> transport) {
  return PellarLinkHandle{std::move(transport), std::make_shared<PortCheckWindow>()};
}

PellarLinkHandle make_pellar_link_handle() {
  if (std::getenv("BRELLIX_PELLAR_OFFLINE") != nullptr) {
    observability::write_event_line("BRELLIX_PELLAR_OFFLINE BRELLIX_PELLAR_OFFLINE is set; {} is never contacted",
                                    service_endpoints().domain);
    return new_pellar_link_handle(std::make_shared<OfflineTransport>());
  }
  return new_pellar_link_handle(std::make_shared<HttpsTransport>(std::chrono::seconds(10), outbound_ca_file()));
}

ServiceRequest build_get_request(std::string url, std::vector<std::pair<std::string, std::string>> headers) {
  ServiceRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (auto& header : headers) request.headers.push_back(std::move(header));
  return request;
}

ServiceRequest build_post_json_request(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                       std::string json_body) {
  ServiceRequest request;
  request.url = std::move(url);
  request.method = HttpMethod::Post;
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(json_body);
  return request;
}

ServiceRequest build_ip_request() { return build_get_request(service_endpoints().root + "/api/ip"); }

ServiceRequest build_port_check_request(std::uint16_t port) {
  return build_post_json_request(service_endpoints().root + "/api/port-check", {},
                                 "{\"port\":" + std::to_string(port) + "}");
}

std::string basic_authorization_value(std::string_view email, std::string_view password) {
  std::string credentials;
  credentials.reserve(email.size() + 1 + password.size());
  credentials.append(email).push_back(':');
  credentials.append(password);
  std::string value = "Basic " + support::base64_encode(support::as_bytes(credentials));
  std::fill(credentials.begin(), credentials.end(), '\0');
  return value;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::int64_t now) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  value = trim(value);
  std::string_view number = value;
  if (number.starts_with('+')) number.remove_prefix(1);
  if (auto seconds = support::parse_decimal_digits<std::uint64_t>(number)) return seconds;
  const auto comma = value.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const auto fields = split(value.substr(comma + 2), ' ');
  if (fields.size() != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = support::parse_decimal_digits<unsigned>(fields[0]);
  const auto month = std::find(kMonths.begin(), kMonths.end(), fields[1]);
  const auto year = support::parse_decimal_digits<std::int32_t>(fields[2]);
  if (!day || month == kMonths.end() || !year || fields[4] != "GMT") return std::nullopt;
  const auto time = split(fields[3], ':');
  if (time.size() < 3) return std::nullopt;
  const auto hour = support::parse_decimal_digits<unsigned>(time[0]);
  const auto minute = support::parse_decimal_digits<unsigned>(time[1]);
  const auto second = support::parse_decimal_digits<unsigned>(time[2]);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month - kMonths.begin()) + 1),
                                         std::chrono::day(*day)};
  if (*year > 32767 || !date.ok() || now < 0) return std::nullopt;
  const std::int64_t at = std::chrono::sys_days(date).time_since_epoch().count() * 86'400 +
                          *hour * 3600 + *minute * 60 + *second;
  return at <= now ? 0 : static_cast<std::uint64_t>(at - now);
}

std::optional<std::string> parse_error_body(std::string_view body) {
  auto read = settings::read_document_from_text<ErrorBody>(body, kErrorBodyShape);
  if (!read) return std::nullopt;
  const std::string& code = read->error;
  if (code.empty() || code.size() > 40) return std::nullopt;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  }
  return code;
}

}  // namespace brellix::reachability
