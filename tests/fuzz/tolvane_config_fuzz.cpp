// The configuration reader on any bytes: no crash; sections and keys are
// named, no section or key within one comes twice ignoring case, and entry
// lines rise.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_config.h"
#include "import/tolvane_text.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = import::read_tolvane_config(bytes);
  if (!config) {
    (void)import::describe(config.error());
    return 0;
  }
  std::set<std::string, std::less<>> sections;
  std::uint64_t previous = 0;
  for (const auto& section : config->sections) {
    CHECK(sections.insert(import::ascii_lower(section.name)).second);
    std::set<std::string, std::less<>> keys;
    for (const auto& entry : section.entries) {
      CHECK(!entry.key.empty() && keys.insert(import::ascii_lower(entry.key)).second);
      CHECK(entry.line > previous);
      previous = entry.line;
    }
  }
  return 0;
}
