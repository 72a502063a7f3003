#include "protocol/user_mode.h"

#include <bit>

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

const UserModeCategory* find_category(std::string_view name, bool privileged) {
  for (const UserModeCategory& category : kUserModeCategories) {
    if (category.privileged && !privileged) continue;
    if (equals_ignoring_ascii_case(category.keyword, name)) return &category;
  }
  return nullptr;
}

}  // namespace

std::uint64_t apply_user_mode_tokens(std::uint64_t mask, std::string_view text, bool privileged) {
  for (const FieldRange& range : split_fields(text)) {
    const std::string_view token = range.in(text);
    if (token.empty()) continue;
    if (equals_ignoring_ascii_case(token, "ALL")) {
      mask &= ~kAllUserModeCategories;
      continue;
    }
    if (equals_ignoring_ascii_case(token, "NONE")) {
      mask |= kAllUserModeCategories;
      continue;
    }
    if (token.front() != '-' && token.front() != '+') continue;
    const UserModeCategory* category = find_category(token.substr(1), privileged);
    if (category == nullptr) continue;
    if (token.front() == '-') {
      mask |= category->bit;
    } else {
      mask &= ~category->bit;
    }
  }
  return mask;
}

std::string user_mode_report(std::uint64_t mask, bool privileged) {
  std::string report;
  for (const UserModeCategory& category : kUserModeCategories) {
    if ((mask & category.bit) != 0) continue;
    if (category.privileged && !privileged) continue;
    if (!report.empty()) report.push_back(' ');
    report.append(category.keyword);
  }
  return report;
}

std::optional<std::string_view> user_mode_name(std::uint64_t bits) {
  if (!std::has_single_bit(bits)) return std::nullopt;
  for (const UserModeCategory& category : kUserModeCategories) {
    if (category.bit == bits) return category.keyword;
  }
  return std::nullopt;
}

}  // namespace brellix::protocol
