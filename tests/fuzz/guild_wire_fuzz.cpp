// The guild wire reader on any payload under any guild type (the first byte
// picks a catalogue type, or a raw type when over the catalogue): it never
// crashes, and a message it accepts has that type and is written back by
// the encoder to the very same payload, read again to the same message.
// The encoder alone checks the 9010 client, the 9006/9007 description (those
// two also drop the space before an empty one) and a 9080's relayed type,
// body grammar and endpoint, which the receiver checks. The transfer-answer record and the relay bodies are read
// from the same bytes and survive writing back.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "guild/wire/guild_wire.h"

using namespace brellix;
using namespace brellix::guild::wire;

namespace {

std::vector<std::uint16_t> catalogue_types() {
  std::vector<std::uint16_t> types;
  for (std::uint16_t type = 9000; type < 9200; ++type) {
    if (is_catalogue_type(type)) types.push_back(type);
  }
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto kTypes = catalogue_types();
  if (size < 2) return 0;
  const std::uint16_t type = data[0] < kTypes.size() ? kTypes[data[0]] : static_cast<std::uint16_t>(9000 + data[1]);
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto parsed = parse_guild_message(type, payload);
  if (const auto* message = std::get_if<GuildMessage>(&parsed)) {
    CHECK(is_catalogue_type(type) && guild_message_type(*message) == type);
    const auto encoded = encode_guild_message(*message, kGuildMaxPayload);
    if (encoded) {
      CHECK(encoded->message_type == type);
      CHECK(encoded->payload.view() == payload || type == 9006 || type == 9007);
      const auto again = decode_guild_message(type, encoded->payload.view());
      CHECK(again.has_value() && *again == *message);
    } else {
      const auto field = encoded.error().field;
      CHECK((type == 9010 && field == "client") || ((type == 9006 || type == 9007) && field == "description") ||
            (type == 9080 && (field == "type" || field == "body" || field == "endpoint")));
    }
  } else if (std::holds_alternative<NotGuild>(parsed)) {
    CHECK(type < 9000 || type >= 9200);
  } else if (std::holds_alternative<UnknownGuildType>(parsed)) {
    CHECK(!is_catalogue_type(type));
  }

  if (const auto answer = parse_transfer_answer(payload)) {
    CHECK(format_transfer_answer(*answer) == payload);
  }
  const auto kind = static_cast<std::uint8_t>(data[1] % 7);
  if (const auto body = parse_relay_body(kind, payload)) {
    const auto text = features::render_relay_body(*body);
    const auto again = parse_relay_body(kind, text);
    CHECK(again.has_value() && features::render_relay_body(*again) == text);
  }
  return 0;
}
