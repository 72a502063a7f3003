#include "observability/operation_feed.h"

#include <charconv>

namespace brellix::observability {

namespace {

std::optional<std::uint64_t> parse_position_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<OperationLogPosition> parse_operation_log_position(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto epoch = parse_position_part(text.substr(0, colon));
  auto sequence = parse_position_part(text.substr(colon + 1));
  if (!epoch || !sequence) return std::nullopt;
  return OperationLogPosition{*epoch, *sequence};
}

}  // namespace brellix::observability
