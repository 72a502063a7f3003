// Nicknames as channel code compares and checks them: Unicode lower-casing of
// both sides (channel keys, by contrast, fold ASCII only), and the account-name
// rule that operator and voice lists apply. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace brellix::channels {

// The user name key: every character replaced by its full Unicode lower-case
// mapping (text that is not UTF-8 folds its ASCII letters only).
std::string fold_nickname(std::string_view nickname);
bool nicknames_equal_folded(std::string_view a, std::string_view b);

// The account-name rule: 1 to 50 bytes; in strict mode only ASCII letters,
// digits and $ - @ [ ] ^ _ { }; in wide mode (allowTwoByteUsername) no
// U+3000, no "{\rtf" in any ASCII case, nothing below U+0022 and no U+007F,
// not address-like, and representable in CP932 (the accounts' rule).
bool is_valid_nickname(std::string_view name, bool wide);

}  // namespace brellix::channels
