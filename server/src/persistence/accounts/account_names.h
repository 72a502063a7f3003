// Account names and their keys: the one validation rule for every user,
// sender, console and administrator name the server stores or acts on, the
// case-folded user name key that accounts and live sessions are found by, and
// the address part of a ban mask made from a peer address.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// The account-name rule (persistence/account_name_rule.h) as a store's
// answer: the one refusal is InvalidAccountInput.
PersistenceResult<void> validate_account_name(std::string_view name, bool wide);

// The process-wide name mode of link-driven account writes: set (wide) or
// clear (strict), copied once from the OpenNap settings while the OpenNap
// service starts. Safe from any thread.
void set_wide_name_mode(bool wide);
bool wide_name_mode();

// Every character replaced by its full Unicode lower-case mapping, one
// character at a time: no context rules (no final sigma), no normalisation.
// Text that is not valid UTF-8 folds its ASCII letters only.
std::string derive_username_key(std::string_view name);

// Trimmed; an IPv6 address becomes its /64 network ("2001:db8::/64"), any
// other text stays as it is.
std::string canonical_peer_address_text(std::string_view address);

}  // namespace brellix::persistence
