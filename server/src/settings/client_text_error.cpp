#include "settings/client_text_error.h"

namespace brellix::settings {

std::string describe(const ClientTextError& error) {
  switch (error.kind) {
    case ClientTextError::Kind::NotCp932:
      return "is not CP932";
    case ClientTextError::Kind::LfWithoutCr:
      return "has LF without CR";
    case ClientTextError::Kind::CrWithoutLf:
      return "has CR without LF";
    case ClientTextError::Kind::NulCharacter:
      return "has a NUL character";
    case ClientTextError::Kind::OverClientLimit:
      return "is " + std::to_string(error.size) + " bytes, over the " + std::to_string(error.limit) +
             "-byte client limit";
  }
  return "is not a client text";
}

}  // namespace brellix::settings
