// Password hashing for accounts and the administrator: new Argon2id hashes
// in PHC form, the test whether an encoded account has no password, the
// preparation of the administrator credential, and the wiping of secret
// bytes before their buffers are released.
// Pure functions (hashing draws from the system random source); safe from
// any thread, but slow by design: call from the blocking pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"
#include "protocol/shared_bytes.h"

namespace brellix::persistence {

// "$argon2id$v=19$m=19456,t=2,p=1$salt$hash", a fresh 16-byte salt each
// time; PasswordHash when no hash can be made.
PersistenceResult<std::string> hash_password(std::string_view password);

// false for a raw account; otherwise whether the stored hash verifies the
// encoded empty password (InvalidStoredAccount for a hash that is no PHC
// string).
PersistenceResult<bool> matches_empty_encoded_password(std::string_view stored_hash, bool encoded);

struct AdminCredential {
  std::string username;
  std::string password_hash;
};

// The administrator password rule: 1 to 1,024 bytes of UTF-8 with no
// character below U+0020 and none from U+007F to U+009F.
bool is_acceptable_admin_password(std::string_view password);

// The name in wide mode (InvalidAccountInput); the password by the rule
// above (InvalidPassword); then its hash.
PersistenceResult<AdminCredential> prepare_admin_credential(std::string_view username, std::string_view password);

// Overwrites the bytes with zeros in a way the compiler keeps, then clears.
void wipe_secret(std::string& secret);
void wipe_secret(std::vector<std::uint8_t>& secret);

// Wipes the text it owns when it goes out of scope, on every path.
class WipedText {
 public:
  explicit WipedText(std::string text = {}) : text_(std::move(text)) {}
  ~WipedText() { wipe_secret(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& operator*() { return text_; }
  const std::string& operator*() const { return text_; }
  const std::string* operator->() const { return &text_; }

 private:
  std::string text_;
};

// A payload that carries a secret, lent out as `SharedBytes` (a command's
// message): the bytes are overwritten with zeros when this holder goes out
// of scope, whoever still holds a view of them, and such views read zeros
// from then on. The holder outlives every reader that needs the secret.
class WipedPayload {
 public:
  explicit WipedPayload(std::string_view bytes);
  ~WipedPayload();
  WipedPayload(const WipedPayload&) = delete;
  WipedPayload& operator=(const WipedPayload&) = delete;

  protocol::SharedBytes bytes() const;

 private:
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
};

}  // namespace brellix::persistence
