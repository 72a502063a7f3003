#include "persistence/account_name_rule.h"

#include <string>

#include "encoding/cp932.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr std::size_t kMaxAccountNameBytes = 50;

bool is_strict_account_name_byte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("$-@[]^_{}").find(c) != std::string_view::npos;
}

}  // namespace

bool account_name_is_valid(std::string_view name, bool wide) {
  if (name.empty() || name.size() > kMaxAccountNameBytes) return false;
  if (!wide) {
    for (char c : name) {
      if (!is_strict_account_name_byte(c)) return false;
    }
    return true;
  }
  if (name.find("\u3000") != std::string_view::npos) return false;
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.find("{\\rtf") != std::string::npos) return false;
  for (std::size_t offset = 0; offset < name.size();) {
    auto code_point = support::next_code_point(name, offset);
    if (!code_point) return false;
    if (*code_point < U'\u0022' || *code_point == U'\u007f') return false;
  }
  if (name_is_address_like(name)) return false;
  return encoding::encode_cp932(name).has_value();
}

bool name_is_address_like(std::string_view text) {
  if (text.find('.') != std::string_view::npos && text.find_first_not_of("0123456789.-*?") == std::string_view::npos) {
    return true;
  }
  return canonical_ip_text(text).has_value();
}

}  // namespace brellix::persistence
