// The one-shot commands over another server's data folder: the folder
// listing `inventory-tolvane` (changes nothing). Each answers the process's
// exit code: 0 success, 1 failure after the arguments were accepted, 2
// usage error. Called from the main thread.
#pragma once

#include <span>
#include <string>

namespace brellix::entry {

int inventory_tolvane_command(std::span<const std::string> arguments);

}  // namespace brellix::entry
