#include "commands/executor_patterns.h"

#include "protocol/text_payload.h"
#include "support/unicode.h"

namespace brellix::commands {
namespace {

// The text as lower-cased code points; bytes that are not UTF-8 stay as
// they are, one code point each.
std::u32string folded(std::string_view text) {
  std::u32string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t before = offset;
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) {
      out.push_back(static_cast<unsigned char>(text[before]));
      offset = before + 1;
      continue;
    }
    out += support::full_lowercase(*code_point);
  }
  return out;
}

}  // namespace

bool pattern_matches(std::string_view pattern_text, std::string_view text_in) {
  const std::u32string pattern = folded(pattern_text);
  const std::u32string text = folded(text_in);
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;  // the pattern position just after the last "*" taken as a run
  std::size_t star_text = 0;        // where that run ends in the text
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = ++p;
      star_text = t;
    } else if (star) {
      p = *star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool matches_any_pattern(std::span<const std::string> patterns, std::string_view first, std::string_view second) {
  for (const auto& pattern : patterns) {
    if (pattern_matches(pattern, first) || pattern_matches(pattern, second)) return true;
  }
  return false;
}

std::optional<protocol::SharedBytes> first_fitting_error_frame(std::span<const std::string_view> candidates, bool raw,
                                                               std::size_t max_payload) {
  for (const auto candidate : candidates) {
    auto payload = protocol::encode_text_payload(candidate, raw);
    if (!payload) continue;
    if (auto frame = protocol::login_error_frame(payload->view(), max_payload)) return std::move(*frame);
  }
  return std::nullopt;
}

}  // namespace brellix::commands
