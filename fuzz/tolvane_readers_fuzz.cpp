// The readers of a Tolvane data folder on any bytes: users, bans, servers,
// channels (with the same bytes as a channel's MOTD file), configuration
// and message of the day. None may crash, and what each accepts must hold
// its own invariants.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_bans.h"
#include "import/tolvane_channels.h"
#include "import/tolvane_config.h"
#include "import/tolvane_servers.h"
#include "import/tolvane_text.h"
#include "import/tolvane_users.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto users = import::read_users_file(bytes)) {
    for (const auto& record : users->records) CHECK(record.level <= 4 && record.downloads >= 0);
    for (const auto& note : users->notes) (void)import::users_line_name(bytes, note.line);
  }
  if (const auto bans = import::read_bans_file(bytes, 1'700'000'000)) {
    for (const auto& ban : bans->bans) CHECK(!(ban.username == "*" && ban.ip_address == "*"));
  }
  if (const auto servers = import::read_servers_file(bytes)) {
    for (const auto& server : *servers) CHECK(server.port != 0 && !server.host.empty() && server.host.size() <= 253);
  } else {
    (void)import::describe(servers.error());
  }
  const std::map<std::string, std::string, std::less<>> motd{{"chmotd.#a", std::string(bytes)}};
  if (const auto channels = import::read_channels_file(bytes, motd)) {
    for (const auto& channel : channels->channels) CHECK(!channel.name.empty() && channel.name.size() <= 32);
  }
  if (const auto config = import::read_tolvane_config(bytes)) {
    for (const auto& section : config->sections) {
      for (const auto& entry : section.entries) CHECK(!entry.key.empty());
    }
  } else {
    (void)import::describe(config.error());
  }
  if (const auto text = import::decode_motd_text(bytes)) {
    CHECK(text->empty() || text->back() == '\n');
    (void)import::check_motd_line_widths(*text, 100);
  }
  return 0;
}
