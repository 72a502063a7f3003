#include "entry/import_commands.h"

#include <cstdio>
#include <string_view>

#include "import/tolvane_inventory.h"
#include "platform/system.h"

namespace brellix::entry {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int inventory_tolvane_command(std::span<const std::string> arguments) {
  if (arguments.size() != 2 || arguments[0] != "--source" || !platform::is_absolute_path(arguments[1])) {
    write_to(stderr, "unsupported arguments: use inventory-tolvane --source <absolute-path>\n");
    return 2;
  }
  auto inventory = import::walk_inventory(arguments[1]);
  if (!inventory) {
    write_to(stderr, std::string(R"({"stage":"inventory-tolvane","error":")") +
                         std::string(import::failure_kind(inventory.error())) + "\"}\n");
    return 1;
  }
  write_to(stdout, import::render_inventory(*inventory));
  return 0;
}

}  // namespace brellix::entry
