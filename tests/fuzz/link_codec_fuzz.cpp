// Every link message reader of the link codec and the 8016 container on any
// input. The first byte picks the reader (and with it the text mode and the
// dialect), the second the payload limit (255 means the wire maximum); the
// rest is the payload. Readers must never crash or read past the payload;
// what reads must write back and read again the same where a writer exists.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "links/codec/account_messages.h"
#include "links/codec/ban_messages.h"
#include "links/codec/link_container.h"
#include "links/codec/link_extension.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/codec/link_login.h"
#include "links/codec/topology_messages.h"
#include "links/codec/transport_utilities.h"
#include "links/codec/user_records.h"

using namespace brellix;
using namespace brellix::links;
using protocol::Message;

namespace {

void fuzz_login(const Message& m, LinkTextMode mode) {
  auto login = parse_link_login(Message{8000, m.payload}, mode);
  if (!login) return;
  CHECK(login->port <= 65535 && login->route_id >= 1);
  bool listed = false;
  for (auto id : login->route_ids) listed = listed || id == login->route_id;
  CHECK(listed);
}

void fuzz_challenge(const Message& m) {
  if (auto challenge = read_link_challenge(Message{8005, m.payload})) {
    CHECK(challenge->size() <= 5);
    const std::string proof = compute_link_challenge_response(*challenge, m.payload.view());
    CHECK(check_link_challenge_response(*challenge, m.payload.view(),
                                        Message{8006, protocol::SharedBytes::copy_of(proof)}));
  }
}

void fuzz_topology(const Message& m, LinkTextMode mode) {
  if (auto entry = decode_topology_entry(Message{8011, m.payload}, mode)) {
    auto again = encode_topology_entry(*entry, mode);
    if (again) {
      auto reread = decode_topology_entry(*again, mode);
      CHECK(reread && reread->route_id == entry->route_id && reread->port == entry->port &&
            reread->parent_route_id == entry->parent_route_id);
    }
  }
  (void)decode_server_alias(Message{8029, m.payload}, mode);
  (void)decode_server_figures(Message{214, m.payload}, mode);
  if (auto accept = decode_link_accept(Message{8001, m.payload}, mode)) CHECK(accept->route_id >= 1);
}

void fuzz_records(const Message& m, LinkTextMode mode, LinkDialect dialect) {
  if (auto user = decode_user_sync(Message{8013, m.payload}, mode, dialect)) {
    CHECK(user->route_id >= 1 && user->level <= 5);
    CHECK(user->extension_code <= 3 || user->extension_code == 255);
  }
  (void)decode_ban_target(Message{8014, m.payload}, mode);
  (void)decode_ban_entry(Message{8024, m.payload}, mode);
  (void)decode_ban_entry_short(Message{8024, m.payload}, mode);
  (void)decode_registered_account(Message{8026, m.payload}, mode, dialect);
  if (auto account = decode_registered_account_short(Message{8026, m.payload}, mode, dialect)) {
    CHECK(account->state_bits <= 15);
  }
  (void)decode_account_update(Message{8020, m.payload}, mode, dialect);
  (void)decode_account_email(Message{8020, m.payload}, mode);
  (void)decode_user_stats(Message{8017, m.payload}, mode);
}

void fuzz_extension(const Message& m, std::uint8_t pick) {
  static constexpr std::uint16_t kTypes[] = {8008, 8012, 8013, 8017, 8020, 612, 614, 8022, 8030, 8116, 8117};
  const Message typed{kTypes[pick % std::size(kTypes)], m.payload};
  const auto source = static_cast<LinkDialect>(pick % 4);
  const auto target = static_cast<LinkDialect>((pick / 4) % 4);
  auto adaptation = adapt_link_message(source, target, typed, (pick & 0x80) != 0);
  if (adaptation.outcome == LinkAdaptation::Outcome::Rewritten) {
    CHECK(adaptation.message && adaptation.message->message_type == typed.message_type);
  }
  (void)is_ip_ban_mask(m.payload.view());
}

void fuzz_container(std::string_view payload, std::size_t limit) {
  auto messages = unpack_link_container(payload, limit);
  if (!messages) return;
  std::size_t total = 0;
  for (const auto& inner : *messages) {
    CHECK(inner.payload.size() <= limit);
    total += inner.payload.size() + protocol::kFrameHeaderSize;
  }
  CHECK(total <= kMaxContainerContent);
}

void fuzz_utilities(std::string_view text) {
  (void)parse_link_target_text(text);
  (void)check_endpoint_text(text);
  (void)parse_link_integer(text);
  (void)parse_decimal_i64(text);
  if (auto notice = parse_link_error_notice(Message{8015, protocol::SharedBytes::copy_of(text)}, 65535)) {
    CHECK(notice->code <= 22 && !notice->text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[1] == 255 ? 65535 : data[1];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Message m{0, protocol::SharedBytes::copy_of(payload)};
  const std::uint8_t pick = data[0];
  const LinkTextMode mode = (pick & 0x40) != 0 ? LinkTextMode::Utf8 : LinkTextMode::Cp932;
  const auto dialect = static_cast<LinkDialect>((pick >> 3) % 4);
  switch (pick % 8) {
    case 0: fuzz_login(m, mode); break;
    case 1: fuzz_challenge(m); break;
    case 2: fuzz_topology(m, mode); break;
    case 3: fuzz_records(m, mode, dialect); break;
    case 4: fuzz_extension(m, static_cast<std::uint8_t>(pick >> 3)); break;
    case 5: fuzz_container(payload, limit); break;
    default: fuzz_utilities(payload); break;
  }
  return 0;
}
