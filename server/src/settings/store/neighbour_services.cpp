#include "settings/store/neighbour_services.h"

#include "observability/version.h"

namespace brellix::settings {

bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  const std::uint64_t version_line = std::string_view("version: ").size() + observability::format_server_version_id().size();
  const std::uint64_t anon_line = std::string_view("anon@").size() + name.size();
  const std::uint64_t server_line = std::string_view("server: ").size() + name.size();
  return version_line <= frame_limit && anon_line <= frame_limit && server_line <= frame_limit;
}

}  // namespace brellix::settings
