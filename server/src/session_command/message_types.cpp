#include "session_command/message_types.h"

namespace brellix::session_command {

bool is_share_session_type(std::uint16_t t) {
  return t == 100 || t == 102 || t == 110 || t == 200 || t == 211 || t == 870 || t == 10300;
}

bool is_share_list_frame(std::optional<std::uint16_t> t) {
  if (!t) return false;
  return *t == 100 || *t == 102 || *t == 110 || *t == 870 || *t == 10300;
}

bool is_ignored_client_type(std::uint16_t t) {
  switch (t) {
    case 14: case 15: case 300: case 431: case 624: case 702: case 920: case 931: case 932: case 19999:
      return true;
    default:
      return false;
  }
}

bool is_capability_range_type(std::uint16_t t) { return t >= 9200 && t <= 9389; }

bool is_server_link_type(std::uint16_t t) { return t >= 8000 && t <= 8034; }

bool note_unknown_frame_type(UnknownTypeSet& seen, std::uint16_t message_type) {
  if (seen.test(message_type)) return false;
  seen.set(message_type);
  return true;
}

}  // namespace brellix::session_command
