// brellix-server: process entry. The command modes grow here as the server's
// subsystems land; for now the program answers --version.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("brellix-server %s\n", BRELLIX_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: brellix-server --version\n");
  return 2;
}
