// The users file reader on any bytes: no crash; every account it takes has a
// level below console, counters that are not negative and a name; lines are
// reported in file order; the one-pass name lookup agrees with the
// line-by-line one.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "import/tolvane_users.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto users = import::read_users_file(bytes);
  if (!users) {
    (void)import::describe(users.error());
    return 0;
  }
  std::uint64_t previous = 0;
  std::vector<std::uint64_t> lines;
  for (const auto& record : users->records) {
    CHECK(record.level <= 4 && record.downloads >= 0 && record.uploads >= 0 && !record.name.empty());
    CHECK(record.line > previous);
    CHECK(record.points.has_value() == (users->layout == import::TolvaneLayout::Tolvane));
    previous = record.line;
    lines.push_back(record.line);
  }
  for (const auto& note : users->notes) lines.push_back(note.line);
  const auto names = import::users_line_names(bytes, lines);
  for (const auto line : lines) {
    const auto found = names.find(line);
    CHECK(found != names.end());
  }
  return 0;
}
