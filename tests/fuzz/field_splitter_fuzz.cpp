// The field splitters, tokenizers, parse shapes and scalar parsers on any
// payload: they never fail, and what they report stays consistent with each
// other and inside the payload.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/fields.h"
#include "protocol/scalars.h"

using namespace brellix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  const FieldList fields = split_fields(payload);
  std::size_t previous_end = 0;
  for (const FieldRange& f : fields) {
    CHECK(f.start <= f.end && f.end <= payload.size());
    CHECK(f.start >= previous_end);
    previous_end = f.end;
  }
  for (std::size_t k = 0; k <= fields.size() + 1; ++k) {
    const auto rest = locate_field(payload, k);
    if (rest) {
      CHECK(k < fields.size());
      CHECK(rest->start <= rest->end && rest->end <= payload.size());
      CHECK(rest->end + 1 >= payload.size());
    } else if (k + 1 < fields.size()) {
      std::abort();  // every field but the last completes, so it is found
    }
  }

  const auto words = split_words(payload);
  const auto first = first_words(payload, 3);
  CHECK(first.size() == std::min<std::size_t>(3, words.size()));
  for (std::size_t i = 0; i < first.size(); ++i) CHECK(first[i] == words[i]);

  const Message message{401, SharedBytes::copy_of(payload)};
  const auto word_and_rest = parse_word_and_rest(message, 401);
  CHECK(word_and_rest.is_parsed() == !words.empty());
  if (word_and_rest) {
    CHECK(word_and_rest->word == words[0]);
    CHECK(word_and_rest->rest.size() <= payload.size());
  }
  for (const bool may_be_empty : {true, false}) {
    const auto target = parse_target_and_quoted_text(message, 401, may_be_empty);
    CHECK(!target.is_other_type());
    if (target) {
      CHECK(target->quoted_text.size() >= 2);
      CHECK(target->quoted_text.view().front() == '"' && target->quoted_text.view().back() == '"');
      CHECK(target->target.view() == fields[0].in(payload));
    }
  }

  if (const auto n = parse_positive_decimal(payload)) CHECK(*n >= 1 && *n <= 2147483647u);
  (void)parse_int_literal(payload);
  if (const auto v = parse_u16_literal(payload)) (void)*v;
  const auto speed = parse_port_or_speed_value(PortOrSpeedKind::LinkSpeed, payload);
  CHECK(speed.kind != PortOrSpeedValue::Kind::Speed || speed.value <= 10);
  (void)hash_fnv1a64(payload);
  return 0;
}
