#include "registry/held_passwords.h"

#include <openssl/crypto.h>

#include "persistence/accounts/credential_encoding.h"
#include "registry/registry_impl.h"
#include "support/crypto.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }
std::unexpected<SessionRegistryError> not_found() {
  return std::unexpected(SessionRegistryError::ReservationNotFound);
}

bool same_bytes(std::string_view a, std::string_view b) {
  return support::constant_time_equal(
      {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
      {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

bool live(const TerminalEntry* entry) { return entry && entry->committed() && !entry->closing; }

}  // namespace

RegistryResult<PasswordChange> change_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                            SharedSecret password) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, target);
  if (!entry || !entry->committed()) return not_found();
  if (entry->state->identity().account_id) return PasswordChange::Registered;
  if (!entry->password) return not_found();
  if (same_bytes(entry->password.view(), password ? password->view() : std::string_view())) {
    return PasswordChange::Unchanged;
  }
  entry->password = HeldSecret(password);
  return PasswordChange::Changed;
}

RegistryResult<void> replace_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                   SharedSecret password) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, target);
  if (!live(entry) || entry->state->identity().account_id || !entry->password) return not_found();
  entry->password = HeldSecret(password);
  return {};
}

RegistryResult<void> replace_account_password_on_terminals(SessionRegistry& registry, const SessionKey& target,
                                                           const AccountId& account_id, SharedSecret password) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  auto* entry = find_terminal_by_key(state, target);
  if (!live(entry) || entry->state->identity().account_id != account_id || !entry->password) return not_found();
  entry->password = HeldSecret(password);
  auto* list = &state.session_index.find(target.session_id)->second;
  for (auto& other : *list) {
    if (&other == entry || !live(&other) || other.state->identity().account_id != account_id || !other.password) {
      continue;
    }
    other.password = HeldSecret(password);
  }
  return {};
}

RegistryResult<PasswordCheck> verify_unregistered_password(SessionRegistry& registry, const SessionKey& target,
                                                           std::string_view encoded) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, target);
  if (!live(entry) || entry->state->identity().account_id || !entry->password) return PasswordCheck::Unknown;
  std::string held = persistence::slavanap_encode_password(entry->password.view());
  bool matches = same_bytes(held, encoded);
  OPENSSL_cleanse(held.data(), held.size());
  return matches ? PasswordCheck::Matches : PasswordCheck::Differs;
}

RegistryResult<ConfirmStep> confirm_registration_password(SessionRegistry& registry, const SessionKey& target,
                                                          std::string_view encoded) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, target);
  if (!entry || entry->closing) return ConfirmStep::NotFound;
  auto& held = entry->rare_parts().pending_registration_password;
  SharedSecret pending = std::exchange(held, nullptr);
  if (pending) return same_bytes(pending->view(), encoded) ? ConfirmStep::Confirmed : ConfirmStep::Different;
  held = make_secret(encoded);
  return ConfirmStep::Stored;
}

}  // namespace brellix::registry
