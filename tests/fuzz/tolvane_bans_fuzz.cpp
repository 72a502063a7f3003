// The bans file reader on any bytes: no crash; no ban covers everyone, none
// it keeps has expired, and the dropped lines are listed in file order.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "import/tolvane_bans.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t kNow = 1'700'000'000;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto bans = import::read_bans_file(bytes, kNow);
  if (!bans) {
    (void)import::describe_problem(bans.error());
    return 0;
  }
  for (const auto& ban : bans->bans) {
    CHECK(!(ban.username == "*" && ban.ip_address == "*"));
    CHECK(ban.expires_at == 0 || ban.expires_at >= kNow);
  }
  CHECK(std::ranges::is_sorted(bans->expired_lines) && std::ranges::is_sorted(bans->duplicate_lines));
  return 0;
}
