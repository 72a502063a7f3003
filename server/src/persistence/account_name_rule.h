// The account-name rule: which texts the server accepts as a user, sender,
// console or administrator name, in strict (ASCII) or wide mode. The one
// copy of the rule: the account stores refuse by it, the settings validate
// their sender and console names by it, and ban masks read an address-like
// target by its address test.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace brellix::persistence {

// 1 to 50 bytes. Strict mode: ASCII letters, digits and "$-@[]^_{}" only.
// Wide mode: valid UTF-8 with no U+3000, no "{\rtf" in any letter case,
// nothing below U+0022 and no U+007F, not address-like and representable in
// CP932.
bool account_name_is_valid(std::string_view name, bool wide);

// Contains "." and only digits and ".-*?", or is an IPv6 address or network.
bool name_is_address_like(std::string_view text);

}  // namespace brellix::persistence
