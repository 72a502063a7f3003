#include "admin/http/message.h"

#include <algorithm>

namespace brellix::admin::http {

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(left[i]) != lower(right[i])) return false;
  }
  return true;
}

bool is_visible_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

void Headers::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [name](const auto& field) { return equal_ignoring_ascii_case(field.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (equal_ignoring_ascii_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : fields_) {
    if (equal_ignoring_ascii_case(field, name)) values.emplace_back(value);
  }
  return values;
}

std::string_view Request::path() const {
  std::string_view view(target);
  view = view.substr(0, view.find('?'));
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (const auto scheme = view.find("://"); scheme != std::string_view::npos && !view.starts_with('/')) {
    const auto slash = view.find('/', scheme + 3);
    view = slash == std::string_view::npos ? std::string_view() : view.substr(slash);
  }
  return view.empty() ? std::string_view("/") : view;
}

std::optional<std::string> decode_path_segment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (segment.size() - i < 3) return std::nullopt;
    const int high = hex(segment[i + 1]);
    const int low = hex(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::string> decoded_param(const Request& request, std::string_view name) {
  const auto found = request.params.find(std::string(name));
  if (found == request.params.end()) return std::nullopt;
  return decode_path_segment(found->second);
}

bool is_request_target_form(std::string_view target) {
  if (target.starts_with('/') || target == "*") return true;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  const auto separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target.front())) return false;
  for (const char c : target.substr(0, separator)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // The authority runs to the path or the query; it is not empty.
  const auto rest = target.substr(separator + 3);
  const auto end = rest.find_first_of("/?");
  return end != 0 && !rest.empty();
}

Response text_response(unsigned status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

std::string format_sse_event(const SseEvent& event) {
  std::string frame;
  if (event.event) frame += "event: " + *event.event + "\n";
  if (event.id) frame += "id: " + *event.id + "\n";
  if (event.retry_ms) frame += "retry: " + std::to_string(*event.retry_ms) + "\n";
  std::string_view data = event.data;
  while (true) {
    const auto end = data.find('\n');
    frame += "data: ";
    frame += data.substr(0, end);
    frame += '\n';
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  frame += '\n';
  return frame;
}

std::string format_sse_comment(std::string_view text) { return ": " + std::string(text) + "\n\n"; }

Response event_stream_response(std::shared_ptr<BodyStream> stream) {
  Response response = text_response(200, "text/event-stream", {});
  response.headers.set("Cache-Control", "no-cache");
  response.stream = std::move(stream);
  return response;
}

Response websocket_response(UpgradeHandler handler) {
  Response response;
  response.status = 101;
  response.upgrade = std::move(handler);
  return response;
}

}  // namespace brellix::admin::http
