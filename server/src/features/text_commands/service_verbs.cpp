#include "features/text_commands/service_verbs.h"

#include <array>
#include <utility>

#include "features/command/notice_frames.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::effects {
namespace {

struct WordType {
  std::string_view word;
  std::uint16_t type;
};

constexpr WordType kChannelWords[] = {
    {"op", 10204},     {"deop", 10205},  {"ban", 422},     {"unban", 423},      {"banlist", 420},  {"banclear", 424},
    {"kick", 829},     {"drop", 10207},  {"mode", 10209},  {"clear", 820},      {"topic", 410},    {"limit", 826},
    {"level", 823},    {"voice", 10211}, {"unvoice", 10212}, {"wallop", 10208}, {"invite", 10210},
};

constexpr WordType kPrefixedChannelWords[] = {
    {"op", 10204},      {"deop", 10205},     {"kick", 829},       {"cban", 422},      {"cunban", 423},
    {"cbanlist", 420},  {"cbanclear", 424},  {"chanlevel", 823},  {"chanlimit", 826}, {"clearchan", 820},
};

constexpr WordType kAdminWords[] = {
    {"register", 10200}, {"nuke", 611},         {"muzzle", 622},       {"unmuzzle", 623}, {"cloak", 652},
    {"reconfig", 800},   {"config", 810},       {"redirect", 821},     {"cycle", 822},    {"usermode", 10203},
    {"um", 10203},       {"connect", 10100},    {"disconnect", 10101}, {"killserver", 10110},
    {"removeserver", 10111}, {"links", 10112},  {"stats", 10115},      {"whowas", 10121}, {"restart", 8104},
    {"block", 8105},     {"unblock", 8106},     {"blocklist", 8107},
};

template <std::size_t N>
std::optional<std::uint16_t> exact_lookup(const WordType (&table)[N], std::string_view word) {
  for (const auto& row : table) {
    if (row.word == word) return row.type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> channel_command_type(std::string_view word) { return exact_lookup(kChannelWords, word); }

std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word) {
  return exact_lookup(kPrefixedChannelWords, word);
}

std::optional<std::uint16_t> admin_command_type(std::string_view word) { return exact_lookup(kAdminWords, word); }

registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                protocol::Encoding encoding) {
  auto payload = message.payload.view();
  auto fields = protocol::split_fields(payload);
  std::string verb = "help";
  if (fields.size() >= 2) {
    if (auto decoded = protocol::decode_text(fields[1].in(payload), encoding)) verb = std::move(*decoded);
  }
  if (auto lowered = support::lowercase_utf8(verb)) verb = std::move(*lowered);

  registry::EncodedFrames frames;
  const ServerTextSource source = ServiceNick::NickServ;
  if (verb == "help") {
    for (auto key = static_cast<int>(texts::Key::NICKSERV_HELP_1); key <= static_cast<int>(texts::Key::NICKSERV_HELP_8);
         ++key) {
      auto line = texts::render_protocol_text(static_cast<texts::Key>(key), runtime.locale, {});
      auto bytes = texts::payload_of(protocol::encode_text(line, encoding));
      if (!bytes) continue;
      if (auto frame = build_server_text_frame(runtime, source, bytes->view(), encoding)) {
        frames.push_back(std::move(*frame));
      }
    }
    return frames;
  }
  const texts::TextParam params[] = {{"verb", verb}};
  auto text = texts::render_protocol_text(texts::Key::INVALID_COMMAND, runtime.locale, params);
  auto bytes = texts::payload_of(protocol::encode_text(text, encoding));
  if (!bytes) return frames;
  if (auto frame = build_server_text_frame(runtime, source, bytes->view(), encoding)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace brellix::effects
