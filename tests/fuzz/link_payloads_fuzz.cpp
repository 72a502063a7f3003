// The server-link payload parsers, the link forms of relayed transfer and
// browse requests, and the capability and guild list readers on any input.
// The first byte picks the parser, the second the payload limit (255 means
// the wire maximum); the rest is the payload. Parsed slices stay inside the
// payload, and what parses is written back by its encoder and reads again
// the same.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/browse_relay.h"
#include "protocol/link_payloads.h"
#include "protocol/qeb/capability.h"
#include "protocol/transfer.h"

using namespace brellix::protocol;

namespace {

bool inside(const SharedBytes& part, const SharedBytes& whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void fuzz_envelope(const Message& m, std::size_t limit) {
  const auto envelope = parse_8003_envelope(m, limit);
  if (envelope) {
    CHECK(inside(envelope->inner_payload, m.payload));
    const auto again = encode_8003_message(static_cast<std::int32_t>(envelope->origin.value),
                                           Message{envelope->inner_type, envelope->inner_payload},
                                           limit);
    CHECK(again && again->payload == m.payload);
  } else if (envelope.error() == LinkParseError::Malformed) {
    (void)parse_8003_route_only(m, limit);
  }
  const auto notice = parse_8003_notice(m, limit);
  if (notice) {
    CHECK(envelope.has_value());
    CHECK(notice->category <= 22 && !notice->text.empty());
    CHECK(inside(notice->text, m.payload));
  }
}

void fuzz_relay(const Message& m, std::size_t limit) {
  const auto relayed = parse_8007(m, limit);
  if (!relayed) return;
  CHECK(inside(relayed->inner_payload, m.payload));
  const auto again = encode_8007_message(static_cast<std::int32_t>(relayed->target.value),
                                         static_cast<std::int32_t>(relayed->origin.value),
                                         Message{relayed->inner_type, relayed->inner_payload},
                                         65535);
  CHECK(again.has_value());
  const auto reread = parse_8007(*again, 65535);
  CHECK(reread && reread->target == relayed->target && reread->origin == relayed->origin &&
        reread->inner_type == relayed->inner_type &&
        reread->inner_payload == relayed->inner_payload);
}

void fuzz_addressed(const Message& m, std::size_t limit) {
  const auto addressed = parse_8100(m, limit);
  if (!addressed) return;
  CHECK(!addressed->addressee.empty() && inside(addressed->addressee, m.payload));
  const auto again = encode_8100_message(
      addressed->addressee.view(), Message{addressed->inner_type, addressed->inner_payload}, 65535);
  CHECK(again.has_value());
  // The addressee leads the payload.
  CHECK(again->payload.view().substr(0, addressed->addressee.size()) == addressed->addressee.view());
  const auto reread = parse_8100(*again, 65535);
  CHECK(reread && reread->addressee == addressed->addressee &&
        reread->inner_type == addressed->inner_type &&
        reread->inner_payload == addressed->inner_payload);
}

void fuzz_user_update(const Message& m) {
  const auto update = parse_8017(m);
  if (!update) return;
  CHECK(!update->name.empty() && update->name.find(' ') == std::string::npos);
  CHECK(update->link_speed <= 10);
}

void fuzz_link_forms(const Message& m) {
  if (const auto linked = parse_linked_transfer_request(m)) {
    CHECK(inside(linked->sender, m.payload) && inside(linked->request.rest, m.payload));
  }
  if (const auto linked = parse_linked_queue_limit(m)) {
    CHECK(inside(linked->sender, m.payload) && inside(linked->request.file_name, m.payload));
  }
  if (const auto linked = parse_linked_direct_browse(m)) {
    CHECK(inside(linked->sender, m.payload) && inside(linked->request.user, m.payload));
  }
  const auto encoding_of = [](bool utf8) { return utf8 ? Encoding::Utf8 : Encoding::Cp932; };
  (void)transcode_transfer_notice(m, encoding_of(m.payload.size() % 2 == 0), encoding_of(m.payload.size() % 3 == 0));
}

void fuzz_small(const Message& m) {
  const auto ghost = parse_8120(m);
  if (ghost.status == Parse8120Status::Parsed) CHECK(inside(ghost.second, m.payload));
  if (const auto v = parse_626(m)) CHECK(!v->rest || inside(*v->rest, m.payload));
  if (const auto v = parse_751_752(m)) CHECK(!v->rest || inside(*v->rest, m.payload));
}

void fuzz_lists(std::string_view text) {
  if (const auto offer = qeb::parse_capability_offer(text)) {
    CHECK(offer->capabilities.size() <= text.size() / 2);
  }
  if (const auto names = qeb::read_server_name_list(text)) {
    CHECK(qeb::check_server_name_list(*names).has_value());
  }
  const auto split = text.find('|');
  if (split != std::string_view::npos) {
    const auto codes = qeb::accepted_capability_codes(text.substr(0, split), text.substr(split + 1));
    for (const auto code : codes) CHECK(code <= 4);
  }
  (void)qeb::parse_fingerprint_declaration(text);
}

constexpr std::uint16_t kTypes[] = {8003, 8007, 8100, 8017, 8002, 8028, 8120,
                                    203,  500,  608,  609,  619,  640,  641,
                                    642,  626,  751,  752,  204};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[1] == 255 ? 65535 : data[1];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t pick = data[0] % (std::size(kTypes) + 1);
  if (pick == std::size(kTypes)) {
    fuzz_lists(payload);
    return 0;
  }
  const Message m{kTypes[pick], SharedBytes::copy_of(payload)};
  switch (m.message_type) {
    case 8003: fuzz_envelope(m, limit); break;
    case 8007: fuzz_relay(m, limit); break;
    case 8100: fuzz_addressed(m, limit); break;
    case 8017: fuzz_user_update(m); break;
    default:
      fuzz_link_forms(m);
      fuzz_small(m);
      break;
  }
  return 0;
}
