// The message-of-the-day reader on any bytes: no crash; what it decodes is
// valid UTF-8 with each line ended by one line feed and no carriage return,
// and the width check names a line that exists.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_text.h"
#include "support/unicode.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto text = import::decode_motd_text(bytes);
  if (!text) {
    (void)import::describe(text.error().error);
    return 0;
  }
  CHECK(text->empty() || text->back() == '\n');
  CHECK(text->find('\r') == std::string::npos);
  CHECK(support::is_valid_utf8(*text));
  const auto lines = static_cast<std::uint64_t>(std::ranges::count(*text, '\n'));
  if (const auto wide = import::check_motd_line_widths(*text, 100)) CHECK(wide->line >= 1 && wide->line <= lines);
  return 0;
}
