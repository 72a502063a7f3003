// The channels file reader on any bytes, with the same bytes offered as the
// MOTD file of one channel: no crash; every channel it takes has a name of
// at most 32 bytes, and the channel list of the scan names the same
// channels in the same order.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_channels.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string, std::less<>> motd{{"chmotd.#a", std::string(bytes)}};
  const auto channels = import::read_channels_file(bytes, motd);
  if (!channels) return 0;
  for (const auto& channel : channels->channels) CHECK(!channel.name.empty() && channel.name.size() <= 32);
  const auto choices = import::list_channel_choices(bytes);
  CHECK(choices.has_value() && choices->channels.size() == channels->channels.size());
  for (std::size_t i = 0; i < choices->channels.size(); ++i) {
    CHECK(choices->channels[i].name == channels->channels[i].name);
  }
  return 0;
}
