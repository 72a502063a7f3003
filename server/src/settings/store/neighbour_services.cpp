#include "settings/store/neighbour_services.h"

#include <atomic>

#include "observability/version.h"

namespace brellix::settings {

namespace {

std::string empty_text(std::string_view, ProtocolLocale) { return {}; }

std::atomic<ProtocolTextLookup> g_text_lookup{&empty_text};

}  // namespace

void install_protocol_text_lookup(ProtocolTextLookup lookup) {
  g_text_lookup.store(lookup != nullptr ? lookup : &empty_text);
}

std::string lookup_protocol_text(std::string_view key, ProtocolLocale locale) {
  return g_text_lookup.load()(key, locale);
}

bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  const std::uint64_t version_line = std::string_view("version: ").size() + observability::format_server_version_id().size();
  const std::uint64_t anon_line = std::string_view("anon@").size() + name.size();
  const std::uint64_t server_line = std::string_view("server: ").size() + name.size();
  return version_line <= frame_limit && anon_line <= frame_limit && server_line <= frame_limit;
}

}  // namespace brellix::settings
