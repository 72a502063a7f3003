// brellix-server: process entry. The run modes join this dispatch as they
// land; for now the program answers --version and refuses everything else.
#include <cstdio>
#include <string>
#include <string_view>

#include "observability/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string line = brellix::observability::format_version_banner() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "unsupported argument: %s\n", argc > 1 ? argv[1] : "");
  return 2;
}
