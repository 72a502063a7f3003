// The CP932 codec and the keyword canonical form on any bytes: decoding and
// encoding agree with each other, and nothing crashes on input a peer sends.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "encoding/cp932.h"
#include "protocol/keyword.h"

using namespace brellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto text = encoding::decode_cp932(bytes)) {
    // A decoded text that encodes again decodes to itself.
    if (const auto again = encoding::encode_cp932(*text)) {
      CHECK(again->size() <= bytes.size());
      const auto back = encoding::decode_cp932(*again);
      CHECK(back.has_value() && *back == *text);
    }
  }
  // The bytes read as UTF-8 text: whatever encodes must decode.
  if (const auto encoded = encoding::encode_cp932(bytes)) {
    CHECK(encoded->size() <= bytes.size());
    CHECK(encoding::decode_cp932(*encoded).has_value());
  }

  const std::string folded = protocol::fold_fullwidth_alphanumerics(bytes);
  if (const auto key = protocol::canonical_keyword_bytes(bytes)) {
    CHECK(key->size() == bytes.size());
    const auto again = protocol::canonical_keyword_bytes(*key);
    CHECK(again.has_value() && *again == *key);
  }
  (void)folded;
  return 0;
}
