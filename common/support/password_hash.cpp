#include "support/password_hash.h"

#include "support/crypto.h"

#include <argon2.h>

#include <cstring>
#include <vector>

namespace brellix::support {
namespace {

struct Variant {
  std::string_view name;
  argon2_type type;
};
constexpr Variant kVariants[] = {
    {"argon2id", Argon2_id},
    {"argon2i", Argon2_i},
    {"argon2d", Argon2_d},
};

// Errors that mean the machine could not do the work, as opposed to a hash
// string or parameter set that can never work.
bool is_resource_failure(int code) {
  return code == ARGON2_MEMORY_ALLOCATION_ERROR || code == ARGON2_THREAD_FAIL;
}

// Reads the algorithm name and the optional version field of a PHC string:
// "$name$v=NN$..." or, in the older form without a version, "$name$m=...".
// Everything after that is left to libargon2's own decoder.
std::expected<argon2_type, PasswordHashError> parse_prefix(std::string_view phc) {
  if (phc.size() < 2 || phc[0] != '$') {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const std::size_t name_end = phc.find('$', 1);
  if (name_end == std::string_view::npos) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const std::string_view name = phc.substr(1, name_end - 1);
  if (name.empty()) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const Variant* variant = nullptr;
  for (const auto& v : kVariants) {
    if (v.name == name) {
      variant = &v;
    }
  }
  if (variant == nullptr) {
    return std::unexpected(PasswordHashError::UnsupportedAlgorithm);
  }
  const std::string_view rest = phc.substr(name_end + 1);
  if (rest.starts_with("v=")) {
    const std::string_view version = rest.substr(2, rest.find('$') - 2);
    if (version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(PasswordHashError::MalformedHash);
    }
    // libargon2 would run any other number as version 19; refuse it instead.
    if (version != "16" && version != "19") {
      return std::unexpected(PasswordHashError::UnsupportedAlgorithm);
    }
  }
  return variant->type;
}

}  // namespace

std::string_view describe(PasswordHashError error) {
  switch (error) {
    case PasswordHashError::RandomUnavailable:
      return "system random source is unavailable";
    case PasswordHashError::InvalidParameters:
      return "password hash parameters are invalid";
    case PasswordHashError::MalformedHash:
      return "password hash is malformed";
    case PasswordHashError::UnsupportedAlgorithm:
      return "password hash algorithm is not supported";
    case PasswordHashError::Internal:
      return "password hashing failed";
  }
  return "unknown password hash error";
}

std::expected<std::string, PasswordHashError> hash_password(std::string_view password,
                                                            const Argon2Parameters& parameters) {
  if (parameters.salt_bytes < ARGON2_MIN_SALT_LENGTH || parameters.hash_bytes < ARGON2_MIN_OUTLEN ||
      parameters.iterations < ARGON2_MIN_TIME || parameters.parallelism < ARGON2_MIN_LANES ||
      parameters.parallelism > ARGON2_MAX_LANES ||
      parameters.memory_kib < 8 * parameters.parallelism) {
    return std::unexpected(PasswordHashError::InvalidParameters);
  }
  std::vector<std::uint8_t> salt(parameters.salt_bytes);
  if (!fill_random(salt)) {
    return std::unexpected(PasswordHashError::RandomUnavailable);
  }
  std::string encoded(argon2_encodedlen(parameters.iterations, parameters.memory_kib,
                                        parameters.parallelism, parameters.salt_bytes,
                                        parameters.hash_bytes, Argon2_id),
                      '\0');
  const int code = argon2_hash(parameters.iterations, parameters.memory_kib, parameters.parallelism,
                               password.data(), password.size(), salt.data(), salt.size(),
                               nullptr, parameters.hash_bytes, encoded.data(), encoded.size(),
                               Argon2_id, ARGON2_VERSION_13);
  if (code != ARGON2_OK) {
    return std::unexpected(is_resource_failure(code) ? PasswordHashError::Internal
                                                     : PasswordHashError::InvalidParameters);
  }
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::expected<bool, PasswordHashError> verify_password(std::string_view password,
                                                       std::string_view phc_string) {
  const auto type = parse_prefix(phc_string);
  if (!type) {
    return std::unexpected(type.error());
  }
  // libargon2 reads a C string: an embedded NUL would cut the text short.
  if (phc_string.find('\0') != std::string_view::npos) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const std::string encoded(phc_string);
  const int code = argon2_verify(encoded.c_str(), password.data(), password.size(), *type);
  if (code == ARGON2_OK) {
    return true;
  }
  if (code == ARGON2_VERIFY_MISMATCH) {
    return false;
  }
  return std::unexpected(is_resource_failure(code) ? PasswordHashError::Internal
                                                   : PasswordHashError::MalformedHash);
}

}  // namespace brellix::support
