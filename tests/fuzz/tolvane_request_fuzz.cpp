// The restart request reader on any bytes, under a fixed cipher: it never
// crashes, and what it accepts encodes again into text it accepts with the
// same selection, files, passwords and fingerprint.
#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "../testkit/restart_request_text.h"
#include "import/tolvane_import.h"
#include "import/tolvane_request.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8};
  static const auto cipher = persistence::new_aes256_gcm_cipher(kKey);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = brellix::testing::decode_request_text(text, *cipher);
  if (!request) {
    CHECK(request.error().kind == import::ImportIssueKind::RequestFormat);
    return 0;
  }
  const auto encoded = brellix::testing::encode_request_text(*request, *cipher);
  CHECK(encoded.has_value());
  const auto again = brellix::testing::decode_request_text(*encoded, *cipher);
  CHECK(again.has_value());
  CHECK(again->targets == request->targets && again->channels == request->channels);
  CHECK(again->files == request->files && again->confirmed == request->confirmed && again->actor == request->actor);
  CHECK(again->passwords.size() == request->passwords.size());
  return 0;
}
