// The servers file reader on any bytes: no crash; every link it takes has a
// host name of at most 253 characters without capitals, a port, and no
// host twice.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_servers.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto servers = import::read_servers_file(bytes);
  if (!servers) {
    (void)import::describe(servers.error());
    return 0;
  }
  std::set<std::string, std::less<>> hosts;
  for (const auto& server : *servers) {
    CHECK(server.port != 0 && !server.host.empty() && server.host.size() <= 253);
    for (const char c : server.host) CHECK(c < 'A' || c > 'Z');
    CHECK(hosts.insert(server.host).second);
    (void)import::compression_name(server.compression);
  }
  return 0;
}
