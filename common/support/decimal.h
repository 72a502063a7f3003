// Decimal digits read as an integer. Pure; safe from any thread.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace brellix::support {

// The value of a text made only of ASCII digits (no sign, no space) when it
// fits `T`; none otherwise.
template <class T>
std::optional<T> parse_decimal_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace brellix::support
