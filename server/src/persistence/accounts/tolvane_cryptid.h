// Login compatibility for accounts imported from a Tolvane server: the
// settings section `tolvane_compat` (switch and the operator's key, kept
// encrypted under the application secret), the check a login makes after
// its own password check failed, and the cryptid routine: SHA-1 of the key
// as an RC6 key, RC6 in 8-bit cipher feedback over the user name, Base64.
// The settings operations open their own connection: call them on the
// blocking pool. The cipher routines are pure.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::persistence {

// RC6-32/20/b: 32-bit words, 20 rounds, a key of any length up to 255 bytes.
class Rc6 {
 public:
  explicit Rc6(std::span<const std::uint8_t> key);
  ~Rc6();
  Rc6(const Rc6&) = delete;
  Rc6& operator=(const Rc6&) = delete;
  std::array<std::uint8_t, 16> encrypt_block(std::span<const std::uint8_t, 16> block) const;

 private:
  std::array<std::uint32_t, 44> round_keys_{};
};

// None when the text or the key cannot be represented in CP932.
std::optional<std::string> compute_tolvane_cryptid(std::string_view text, std::string_view key);

struct TolvaneCompatStatus {
  bool cryptid_login_enabled = false;
  bool cryptid_key_configured = false;
  bool operator==(const TolvaneCompatStatus&) const = default;
};

PersistenceResult<TolvaneCompatStatus> read_tolvane_compat_settings(const MainDatabase& database);
// An absent or empty key leaves the stored key as it is.
PersistenceResult<TolvaneCompatStatus> write_tolvane_compat_settings(const MainDatabase& database, bool enabled,
                                                                     std::optional<std::string_view> key,
                                                                     std::string_view updated_by);
// The section's object; an empty object when missing or unreadable (logged).
PersistenceResult<nlohmann::json> read_tolvane_compat_document(Connection& connection);
TolvaneCompatStatus tolvane_compat_flags(const nlohmann::json& document);
// Whether the password is the cryptid of the name under the stored key.
PersistenceResult<bool> check_tolvane_cryptid_login(const MainDatabase& database, std::string_view username,
                                                    std::string_view password);

}  // namespace brellix::persistence
