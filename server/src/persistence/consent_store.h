// The login consent store: per user (keyed by the lower-cased nickname) when
// the accept phrase was last typed correctly, how many wrong phrases came
// since, and until when the user is locked out. The session engine, the
// command effects and the brokers read the state; the command effects
// record attempts; the access-control action clears a consent.
// Every call opens its own connection to main.sqlite; SQLite's locking
// serialises concurrent calls. Blocking: call from the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"
#include "settings/consent_document.h"

namespace brellix::persistence {

enum class ConsentState : std::uint8_t { Disabled = 0, Required = 1, Approved = 2, Banned = 3 };
enum class ConsentAttempt : std::uint8_t { Accepted = 0, Mistyped = 1, Banned = 2, Disabled = 3 };

// Called with the nickname as given after an approval, a new ban or a
// cleared consent has been committed.
using ConsentChangeObserver = std::function<void(std::string_view nickname)>;

struct LoginConsentStore {
  MainDatabase database;
  ConsentChangeObserver observer;  // may be empty
};

// The nickname lower-cased code point by code point with the full Unicode
// mapping, as UTF-8 bytes. Nicknames that differ only in case share a key.
std::vector<std::uint8_t> consent_subject_key(std::string_view nickname);

// `now` is Unix seconds. Disabled when the feature is off (nothing opened).
PersistenceResult<ConsentState> read_login_consent(const MainDatabase& database,
                                                   const settings::ConsentDocument& consent,
                                                   std::string_view nickname, std::int64_t now);

PersistenceResult<ConsentAttempt> record_consent_attempt(const LoginConsentStore& store,
                                                         const settings::ConsentDocument& consent,
                                                         std::string_view nickname, std::string_view typed,
                                                         std::int64_t now);

// Clears an approval; true when there was one. The mistype count and any
// lock-out stay.
PersistenceResult<bool> reset_login_consent(const LoginConsentStore& store, std::string_view nickname);

}  // namespace brellix::persistence
