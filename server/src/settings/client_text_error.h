// Why a text meant for OpenNap clients cannot be sent as it is: the failure
// that follows the failing item's name in a report ("motd is not CP932").
// Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brellix::settings {

struct ClientTextError {
  enum class Kind : std::uint8_t { NotCp932, LfWithoutCr, CrWithoutLf, NulCharacter, OverClientLimit };
  Kind kind = Kind::NotCp932;
  std::uint64_t size = 0;   // OverClientLimit: the text's bytes
  std::uint64_t limit = 0;  // OverClientLimit: the client limit
};

// "is not CP932", "has LF without CR", "has CR without LF", "has a NUL
// character", "is {size} bytes, over the {limit}-byte client limit".
std::string describe(const ClientTextError& error);

}  // namespace brellix::settings
