#include "channels/nickname.h"

#include <algorithm>

#include "persistence/accounts/account_names.h"

namespace brellix::channels {

std::string fold_nickname(std::string_view nickname) {
  // ASCII text folds to its ASCII lower case; only other text needs ICU.
  if (std::all_of(nickname.begin(), nickname.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(nickname);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }
  return persistence::derive_username_key(nickname);
}

bool nicknames_equal_folded(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return fold_nickname(a) == fold_nickname(b);
}

bool is_valid_nickname(std::string_view name, bool wide) {
  return persistence::validate_account_name(name, wide).has_value();
}

}  // namespace brellix::channels
