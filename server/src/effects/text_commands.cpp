#include "effects/text_commands.h"

#include <array>
#include <utility>

#include "effects/notice_frames.h"
#include "protocol/fields.h"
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

constexpr WordType kBanTextWords[] = {
    {"ban", 422}, {"unban", 423}, {"banip", 8111}, {"banlist", 420}, {"banclear", 424},
};
constexpr WordType kSettingTextWords[] = {{"topic", 410}, {"limit", 826}, {"level", 823}, {"invite", 10210}};
constexpr WordType kOperatorTextWords[] = {{"op", 10204}, {"deop", 10205}, {"voice", 10211}, {"unvoice", 10212}};

constexpr WordType kAdminSubcommands[] = {
    {"ban", 612},        {"unban", 614},       {"banlist", 615},      {"kill", 610},        {"nuke", 611},
    {"level", 606},      {"muzzle", 622},      {"unmuzzle", 623},     {"wallop", 627},      {"announce", 628},
    {"cloak", 652},      {"set", 810},         {"block", 8105},       {"unblock", 8106},    {"blocks", 8107},
    {"friends", 8115},   {"servermsg", 8121},  {"cb", 8123},          {"clientblocks", 8123},
    {"unreg", 8124},     {"unregister", 8124}, {"setremote", 8126},   {"setallremote", 8127},
    {"software", 10118}, {"register", 10200},
};

// The server's "kill" is a removal of a linked server (10111), not 10110.
constexpr WordType kServerSubcommands[] = {
    {"link", 10100},   {"connect", 10100}, {"delink", 10101},  {"disconnect", 10101}, {"kill", 10111},
    {"remove", 10111}, {"links", 10112},   {"restart", 8104},  {"console", 8109},     {"alias", 8119},
    {"allowed", 8122}, {"setpasswords", 8125}, {"reboot", 8128},
};

constexpr std::string_view kAdminFamily[] = {"a", "admin"};
constexpr std::string_view kServerFamily[] = {"s", "server"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
std::optional<std::uint16_t> exact_lookup(const WordType (&table)[N], std::string_view word) {
  for (const auto& row : table) {
    if (row.word == word) return row.type;
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::uint16_t> folded_lookup(const WordType (&table)[N], std::string_view word) {
  for (const auto& row : table) {
    if (equals_ignoring_ascii_case(row.word, word)) return row.type;
  }
  return std::nullopt;
}

template <std::size_t N>
bool in_family(const std::string_view (&family)[N], std::string_view word) {
  for (auto name : family) {
    if (equals_ignoring_ascii_case(name, word)) return true;
  }
  return false;
}

template <std::size_t N>
std::optional<ParsedTextCommand> parse_family(const WordType (&table)[N], const protocol::SharedBytes& text) {
  auto word = text_command_word(text.view());
  if (!word) return std::nullopt;
  auto type = folded_lookup(table, *word);
  if (!type) return std::nullopt;
  return ParsedTextCommand{*type, text_command_arguments(text)};
}

// The subcommand's word (up to the first space) and its own argument part.
struct Subcommand {
  std::string_view word;
  protocol::SharedBytes arguments;
};

template <std::size_t N>
std::optional<Subcommand> split_subcommand(const std::string_view (&family)[N], const protocol::SharedBytes& text) {
  auto word = text_command_word(text.view());
  if (!word || !in_family(family, *word)) return std::nullopt;
  auto arguments = text_command_arguments(text);
  auto view = arguments.view();
  auto space = view.find(' ');
  Subcommand sub{view.substr(0, space), {}};
  if (auto rest = protocol::locate_field(view, 1)) sub.arguments = arguments.slice(rest->start, rest->size());
  return sub;
}

template <std::size_t N, std::size_t M>
std::optional<ParsedTextCommand> parse_subcommand(const std::string_view (&family)[N], const WordType (&table)[M],
                                                  const protocol::SharedBytes& text) {
  auto sub = split_subcommand(family, text);
  if (!sub || sub->word.empty()) return std::nullopt;
  auto type = folded_lookup(table, sub->word);
  if (!type) return std::nullopt;
  return ParsedTextCommand{*type, std::move(sub->arguments)};
}

template <std::size_t N>
std::optional<std::string> subcommand_word(const std::string_view (&family)[N], const protocol::SharedBytes& text) {
  auto sub = split_subcommand(family, text);
  if (!sub) return std::nullopt;
  if (sub->word.empty()) return std::string("help");
  std::string word(sub->word);
  for (auto& c : word) c = ascii_lower(c);
  return word;
}

}  // namespace

std::optional<std::uint16_t> channel_command_type(std::string_view word) { return exact_lookup(kChannelWords, word); }

std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word) {
  return exact_lookup(kPrefixedChannelWords, word);
}

std::optional<std::uint16_t> admin_command_type(std::string_view word) { return exact_lookup(kAdminWords, word); }

std::optional<std::string_view> text_command_word(std::string_view text) {
  if (text.size() < 2 || text.front() != '>') return std::nullopt;
  auto rest = text.substr(1);
  return rest.substr(0, rest.find(' '));
}

protocol::SharedBytes text_command_arguments(const protocol::SharedBytes& text) {
  auto range = protocol::locate_field(text.view(), 1);
  if (!range) return {};
  return text.slice(range->start, range->size());
}

std::optional<ParsedTextCommand> parse_channel_ban_text_command(const protocol::SharedBytes& text) {
  return parse_family(kBanTextWords, text);
}

std::optional<ParsedTextCommand> parse_channel_setting_text_command(const protocol::SharedBytes& text) {
  return parse_family(kSettingTextWords, text);
}

std::optional<ParsedTextCommand> parse_channel_operator_text_command(const protocol::SharedBytes& text) {
  return parse_family(kOperatorTextWords, text);
}

std::optional<ParsedTextCommand> parse_admin_text_command(const protocol::SharedBytes& text) {
  return parse_subcommand(kAdminFamily, kAdminSubcommands, text);
}

std::optional<ParsedTextCommand> parse_server_text_command(const protocol::SharedBytes& text) {
  return parse_subcommand(kServerFamily, kServerSubcommands, text);
}

std::optional<protocol::SharedBytes> parse_emote_text_command(const protocol::SharedBytes& text) {
  return match_text_command_words(text, {"me", "emote"});
}

std::optional<protocol::SharedBytes> parse_opsay_text_command(const protocol::SharedBytes& text) {
  return match_text_command_words(text, {"o", "opsay"});
}

std::optional<protocol::SharedBytes> parse_opemote_text_command(const protocol::SharedBytes& text) {
  return match_text_command_words(text, {"opme", "opemote"});
}

std::optional<std::string> admin_text_subcommand(const protocol::SharedBytes& text) {
  return subcommand_word(kAdminFamily, text);
}

std::optional<std::string> server_text_subcommand(const protocol::SharedBytes& text) {
  return subcommand_word(kServerFamily, text);
}

std::optional<protocol::SharedBytes> match_text_command_words(const protocol::SharedBytes& text,
                                                              std::initializer_list<std::string_view> words) {
  auto word = text_command_word(text.view());
  if (!word) return std::nullopt;
  for (auto candidate : words) {
    if (equals_ignoring_ascii_case(candidate, *word)) return text_command_arguments(text);
  }
  return std::nullopt;
}

bool text_command_has_no_argument(const protocol::SharedBytes& text) {
  auto arguments = text_command_arguments(text).view();
  return arguments.find_first_not_of(' ') == std::string_view::npos;
}

std::optional<std::vector<std::string>> decode_fields_from(const protocol::Message& message, bool raw_text,
                                                           std::size_t first) {
  auto payload = message.payload.view();
  auto fields = protocol::split_fields(payload);
  std::vector<std::string> out;
  for (std::size_t i = first; i < fields.size(); ++i) {
    auto text = decode_field(fields[i].in(payload), raw_text);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                bool raw_text) {
  auto payload = message.payload.view();
  auto fields = protocol::split_fields(payload);
  std::string verb = "help";
  if (fields.size() >= 2) {
    if (auto decoded = decode_field(fields[1].in(payload), raw_text)) verb = std::move(*decoded);
  }
  if (auto lowered = support::lowercase_utf8(verb)) verb = std::move(*lowered);

  registry::EncodedFrames frames;
  const ServerTextSource source = ServiceNick::NickServ;
  if (verb == "help") {
    for (auto key = static_cast<int>(texts::Key::NICKSERV_HELP_1); key <= static_cast<int>(texts::Key::NICKSERV_HELP_8);
         ++key) {
      auto line = texts::render_protocol_text(static_cast<texts::Key>(key), runtime.locale, {});
      auto bytes = texts::text_to_wire_bytes(line, raw_text);
      if (!bytes) continue;
      if (auto frame = build_server_text_frame(runtime, source, bytes->view(), raw_text)) {
        frames.push_back(std::move(*frame));
      }
    }
    return frames;
  }
  const texts::TextParam params[] = {{"verb", verb}};
  auto text = texts::render_protocol_text(texts::Key::INVALID_COMMAND, runtime.locale, params);
  auto bytes = texts::text_to_wire_bytes(text, raw_text);
  if (!bytes) return frames;
  if (auto frame = build_server_text_frame(runtime, source, bytes->view(), raw_text)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace brellix::effects
