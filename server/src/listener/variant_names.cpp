#include "listener/variant_names.h"

#include <fmt/format.h>

namespace brellix::listener {

namespace {

std::string_view name_of(persistence::PersistenceErrorKind kind) {
  using K = persistence::PersistenceErrorKind;
  switch (kind) {
    case K::Storage: return "Storage";
    case K::InvalidAccountInput: return "InvalidAccountInput";
    case K::InvalidPassword: return "InvalidPassword";
    case K::PasswordHash: return "PasswordHash";
    case K::InvalidStoredAccount: return "InvalidStoredAccount";
    case K::InvalidWallopPreference: return "InvalidWallopPreference";
    case K::InvalidSchema: return "InvalidSchema";
    case K::PragmaMismatch: return "PragmaMismatch";
    case K::UnsupportedMigration: return "UnsupportedMigration";
    case K::AccountNotFound: return "AccountNotFound";
    case K::BanAlreadyExists: return "BanAlreadyExists";
    case K::InvalidStoredSecret: return "InvalidStoredSecret";
    case K::Encryption: return "Encryption";
    case K::InvalidCiphertext: return "InvalidCiphertext";
    case K::SyncDeadlineExceeded: return "SyncDeadlineExceeded";
    case K::AuthRevisionClockExhausted: return "AuthRevisionClockExhausted";
    case K::PointInitialization: return "PointInitialization";
    case K::ImportTargetNotEmpty: return "ImportTargetNotEmpty";
  }
  return "Storage";
}

// A text in the debug notation: quoted, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string debug_text(const persistence::PersistenceError& error) {
  using K = persistence::PersistenceErrorKind;
  std::string_view name = name_of(error.kind);
  switch (error.kind) {
    case K::Storage:
      return fmt::format("{}({})", name, debug_quoted(persistence::persistence_error_detail(error)));
    case K::PragmaMismatch:
      return fmt::format("{} {{ setting: {}, expected: {}, actual: {} }}", name, debug_quoted(error.setting),
                         debug_quoted(error.expected), debug_quoted(error.actual));
    case K::UnsupportedMigration:
      return fmt::format("{}({})", name, error.value);
    case K::ImportTargetNotEmpty:
      return fmt::format("{} {{ users: {} }}", name, error.value);
    default:
      return std::string(name);
  }
}

}  // namespace brellix::listener
