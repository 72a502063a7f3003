#include "features/text_commands/text_command.h"

#include <array>
#include <span>
#include <utility>

#include "features/channels/channels.h"
#include "features/command/notice_frames.h"
#include "features/command/privileged_command.h"
#include "persistence/accounts/passwords.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/composite_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view word) {
  std::string out(word);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool word_is(std::string_view word, std::string_view expected) {
  if (word.size() != expected.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(word[i]) != expected[i]) return false;
  }
  return true;
}

bool word_in(std::string_view word, std::span<const std::string_view> words) {
  for (auto candidate : words) {
    if (word_is(word, candidate)) return true;
  }
  return false;
}

struct VerbType {
  std::string_view verb;
  std::uint16_t type;
};

constexpr VerbType kAdminVerbs[] = {
    {"kill", 610},         {"nuke", 611},         {"level", 606},      {"ban", 612},        {"unban", 614},
    {"banlist", 615},      {"muzzle", 622},       {"unmuzzle", 623},   {"wallop", 627},     {"announce", 628},
    {"cloak", 652},        {"set", 810},          {"friends", 8115},   {"block", 8105},     {"unblock", 8106},
    {"blocks", 8107},      {"servermsg", 8121},   {"cb", 8123},        {"clientblocks", 8123},
    {"unreg", 8124},       {"unregister", 8124},  {"setremote", 8126}, {"setallremote", 8127},
    {"software", 10118},   {"register", 10200},
};

// The link verbs; "kill" removes a linked server (10111).
constexpr VerbType kServerVerbs[] = {
    {"connect", 10100}, {"link", 10100},  {"disconnect", 10101}, {"delink", 10101},       {"kill", 10111},
    {"remove", 10111},  {"links", 10112}, {"alias", 8119},       {"allowed", 8122},       {"console", 8109},
    {"restart", 8104},  {"reboot", 8128}, {"setpasswords", 8125},
};

constexpr std::string_view kKnownAdminVerbs[] = {
    "debug", "register", "wallop", "announce", "clientblocks", "cb", "ban", "unban", "kill", "unregister", "unreg",
    "nuke", "level", "reglist", "rl", "muzzle", "unmuzzle", "cloak", "banlist", "software", "set", "setremote",
    "setallremote", "redirect", "cycle", "ip", "servermsg", "friends", "block", "blocks", "unblock", "blocked", "help",
};

constexpr std::string_view kServerAnsweredVerbs[] = {"ts",    "lag",     "help",    "ping",        "list",
                                                     "stats", "pingall", "version", "reconnectors"};

constexpr std::string_view kKnownServerVerbs[] = {
    "version", "allowed", "connect", "restart", "console",    "pingall", "lag",          "list",         "link",
    "kill",    "ping",    "help",    "alias",   "links",      "stats",   "remove",       "reboot",       "delink",
    "disconnect", "setpasswords", "reconnectors", "ts",
};

constexpr std::string_view kKnownWords[] = {
    "raw",    "admin",   "a",          "server",   "s",     "kw",     "opsay", "o",      "opme",    "opemote",
    "me",     "emote",   "say",        "wallop",   "listfriends", "lf", "announce", "usermode", "um", "showserver",
    "ss",     "banlist", "ban",        "banip",    "unban", "banclear", "op",  "deop",   "oplist",  "voice",
    "unvoice", "kick",   "mode",       "whois",    "w",     "topic",  "drop",  "remove", "clear",   "part",
    "msg",    "limit",   "level",      "invite",   "motd",  "console", "ghost", "version", "help",
};

template <std::size_t N>
std::optional<std::uint16_t> verb_type(const VerbType (&table)[N], std::string_view verb) {
  for (const auto& row : table) {
    if (word_is(verb, row.verb)) return row.type;
  }
  return std::nullopt;
}

// The message-of-the-day test: after ">", Unicode white space skipped, the
// first white-space-separated token is "motd" in any ASCII case.
bool is_motd_text(std::string_view text, protocol::Encoding encoding) {
  if (text.empty() || text.front() != '>') return false;
  auto decoded = protocol::decode_text(text.substr(1), encoding);
  if (!decoded) return false;
  auto tokens = support::split_white_space(*decoded);
  return !tokens.empty() && word_is(tokens.front(), "motd");
}

bool all_digits(std::string_view word) {
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool blank_or_spaces(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

}  // namespace

std::optional<std::string_view> command_word(std::string_view text) {
  if (text.empty() || text.front() != '>') return std::nullopt;
  auto rest = text.substr(1);
  return rest.substr(0, rest.find(' '));
}

std::string_view command_rest(std::string_view text) {
  auto range = protocol::locate_field(text, 1);
  if (!range) return {};
  return text.substr(range->start);
}

std::string command_sub_word(std::string_view text) {
  auto rest = command_rest(text);
  if (auto range = protocol::locate_field(text, 1); !range) return "help";
  return lowered(rest.substr(0, rest.find(' ')));
}

std::string_view command_sub_word_as_typed(std::string_view text) {
  auto rest = command_rest(text);
  return rest.substr(0, rest.find(' '));
}

std::string_view command_arguments(std::string_view text) {
  auto range = protocol::locate_field(text, 2);
  if (!range) return {};
  return text.substr(range->start);
}

bool is_admin_word(std::string_view word) { return word_is(word, "a") || word_is(word, "admin"); }
bool is_server_word(std::string_view word) { return word_is(word, "s") || word_is(word, "server"); }

std::optional<std::uint16_t> admin_verb_type(std::string_view sub_word) { return verb_type(kAdminVerbs, sub_word); }
std::optional<std::uint16_t> server_verb_type(std::string_view sub_word) { return verb_type(kServerVerbs, sub_word); }

TextCommand recognize_text_command(std::string_view text, protocol::Encoding encoding, bool channel_decodes) {
  using T = TextCommand;
  const auto word = command_word(text);
  const std::string_view w = word.value_or(std::string_view{});
  auto is = [&](std::initializer_list<std::string_view> words) {
    return word && word_in(w, std::span<const std::string_view>(words.begin(), words.size()));
  };
  if (is({"point"})) return T::Point;
  if (is({"help"}) || (is({"raw"}) && blank_or_spaces(command_rest(text)))) return T::Help;
  if (channel_decodes && is_motd_text(text, encoding)) return T::Motd;
  if (is({"ban", "unban", "banip", "banlist", "banclear"})) return T::ChannelBans;
  if (is({"me", "emote"})) return T::Emote;
  if (is({"o", "opsay"})) return T::OperatorMessage;
  if (is({"opme", "opemote"})) return T::OperatorEmote;
  if (is({"wallop"})) return T::Wallop;
  if (is({"announce"})) return T::Announce;
  if (word && is_admin_word(w)) {
    const std::string sub = command_sub_word(text);
    if (sub == "cycle" || sub == "redirect") return T::AdminRedirect;
    if (sub == "debug") return T::AdminDebug;
    if (sub == "blocked") return T::AdminBlocked;
    if (sub == "help") return T::AdminHelp;
    if (sub == "rl" || sub == "reglist") return T::AdminRegisteredList;
    if (sub == "ip") return T::AdminAddress;
    if (admin_verb_type(sub)) return T::AdminVerb;
    if (sub == "passmail") return T::AdminPassmail;
    if (!word_in(sub, kKnownAdminVerbs)) return T::AdminUnknown;
  }
  if (word && is_server_word(w)) {
    const std::string sub = command_sub_word(text);
    if (word_in(sub, kServerAnsweredVerbs)) return T::ServerAnswered;
    if (server_verb_type(sub)) return T::ServerNested;
    if (!word_in(sub, kKnownServerVerbs)) return T::ServerUnknown;
  }
  if (is({"listfriends", "lf"})) return T::ListFriends;
  if (is({"oplist"})) return T::OperatorList;
  if (is({"say"})) return T::Say;
  if (is({"remove"})) return T::Remove;
  if (is({"showserver", "ss"})) return T::ShowServer;
  if (is({"invite", "limit", "level", "topic"})) return T::ChannelSetting;
  if (is({"op", "deop", "voice", "unvoice"})) return T::ChannelOperator;
  if (is({"kick"})) return T::Kick;
  if (is({"usermode", "um"})) return T::UserMode;
  if (is({"mode"})) return T::ChannelMode;
  if (is({"version"})) return T::Version;
  if (is({"console"})) return T::Console;
  if (is({"whois", "w"})) return T::Whois;
  if (is({"ghost"})) return T::Ghost;
  if (is({"msg"})) return T::PrivateMessage;
  if (is({"drop"})) return T::Drop;
  if (is({"clear"})) return T::Clear;
  if (is({"part"})) return T::Part;
  if (word && !w.empty() && !all_digits(w) && !word_in(w, kKnownWords)) return T::UnknownWord;
  return T::Speech;
}

std::string filter_shouting(std::string_view text, registry::UserLevel level, bool prevent_shouting,
                            protocol::Encoding encoding) {
  std::string kept(text);
  if (!prevent_shouting || level >= registry::kLevelModerator) return kept;
  auto decoded = protocol::decode_text(text, encoding);
  if (!decoded) return kept;
  // The copies may hold a typed password: none outlives this call.
  auto upper = support::uppercase_utf8(*decoded);
  auto lower = upper && *upper == *decoded ? support::lowercase_utf8(*decoded) : std::nullopt;
  std::optional<std::string> encoded;
  if (lower) {
    if (auto bytes = protocol::encode_text(*lower, encoding)) encoded = bytes->to_string();
  }
  for (auto* copy : {&decoded, &upper, &lower}) {
    if (*copy) persistence::wipe_secret(**copy);
  }
  if (!encoded) return kept;
  persistence::wipe_secret(kept);
  return std::move(*encoded);
}

std::string rewrite_invite_alias(std::string_view text, std::string_view alias, protocol::Encoding encoding) {
  auto word = command_word(text);
  if (alias.empty() || !word) return std::string(text);
  auto decoded = protocol::decode_text(*word, encoding);
  if (!decoded) return std::string(text);
  auto folded_word = support::lowercase_utf8(*decoded);
  auto folded_alias = support::lowercase_utf8(alias);
  if (!folded_word || !folded_alias || *folded_word != *folded_alias) return std::string(text);
  std::string out = ">invite";
  out.append(text.substr(1 + word->size()));
  return out;
}

std::optional<UsageRule> usage_rule(std::uint16_t message_type) {
  using texts::Key;
  switch (message_type) {
    case 10119: return UsageRule{Key::SYNTAX_SHOWSERVER};
    case 422: return UsageRule{Key::SYNTAX_BAN};
    case 8111: return UsageRule{Key::SYNTAX_BANIP};
    case 423: return UsageRule{Key::SYNTAX_UNBAN};
    case 10204: return UsageRule{Key::SYNTAX_OP};
    case 10205: return UsageRule{Key::SYNTAX_DEOP};
    case 10211: return UsageRule{Key::SYNTAX_VOICE};
    case 10212: return UsageRule{Key::SYNTAX_UNVOICE};
    case 829: return UsageRule{Key::SYNTAX_KICK};
    case 10207: return UsageRule{Key::SYNTAX_REMOVE};
    case 10210: return UsageRule{Key::SYNTAX_INVITE};
    case 10200: return UsageRule{Key::SYNTAX_A_REGISTER};
    case 612: return UsageRule{Key::SYNTAX_A_BAN};
    case 614: return UsageRule{Key::SYNTAX_A_UNBAN};
    case 610: return UsageRule{Key::SYNTAX_A_KILL};
    case 8124: return UsageRule{Key::SYNTAX_A_UNREGISTER};
    case 611: return UsageRule{Key::SYNTAX_A_NUKE};
    case 606: return UsageRule{Key::SYNTAX_A_LEVEL, 2};
    case 622: return UsageRule{Key::SYNTAX_A_MUZZLE};
    case 623: return UsageRule{Key::SYNTAX_A_UNMUZZLE};
    default: return std::nullopt;
  }
}

std::size_t count_words(std::string_view arguments) {
  std::size_t words = 0;
  std::size_t start = 0;
  while (start <= arguments.size()) {
    const auto space = arguments.find(' ', start);
    const auto end = space == std::string_view::npos ? arguments.size() : space;
    if (end > start) ++words;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

std::optional<protocol::SharedBytes> server_line(const features::CommandRuntime& runtime, std::string_view channel,
                                                 std::string_view text, protocol::Encoding encoding) {
  return features::text_line_frame(runtime, features::ChannelSource{std::string(channel)}, text, encoding);
}

registry::EncodedFrames server_lines(const features::CommandRuntime& runtime, std::string_view channel,
                                     const std::vector<std::string>& lines, protocol::Encoding encoding) {
  return features::build_channel_text_frames(runtime, channel, lines, encoding);
}

std::optional<registry::EncodedFrames> check_command_usage(const features::CommandRuntime& runtime,
                                                           std::uint16_t message_type, std::string_view arguments,
                                                           std::string_view channel, protocol::Encoding encoding) {
  auto rule = usage_rule(message_type);
  if (!rule || count_words(arguments) >= rule->min_words) return std::nullopt;
  registry::EncodedFrames frames;
  const auto text = texts::lookup_protocol_text(rule->key, runtime.locale);
  if (auto frame = server_line(runtime, channel, text, encoding)) frames.push_back(std::move(*frame));
  return frames;
}

registry::EncodedFrames deny_in_channel(const features::CommandRuntime& runtime, std::string_view channel,
                                        protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  const auto text = texts::lookup_protocol_text(texts::Key::PERMISSION_DENIED_BODY, runtime.locale);
  if (auto frame = server_line(runtime, channel, text, encoding)) frames.push_back(std::move(*frame));
  return frames;
}

registry::EncodedFrames unknown_command_in_channel(const features::CommandRuntime& runtime, std::string_view channel,
                                                   UnknownFamily family, std::string_view word, protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  // The word is read in the user's encoding and shown with its ASCII letters
  // lowered. Lowered after decoding: a CP932 trail byte may fall in 'A'..'Z'.
  auto typed = protocol::decode_text(word, encoding);
  if (!typed) return frames;
  for (auto& c : *typed) c = ascii_lower(c);
  const texts::CommandFamily suffix = family == UnknownFamily::Admin    ? texts::CommandFamily::Admin
                                      : family == UnknownFamily::Server ? texts::CommandFamily::Server
                                                                        : texts::CommandFamily::Ordinary;
  // Rendered as UTF-8 text; the line is encoded for the user below.
  auto text = texts::render_unknown_command_bytes(runtime.locale, suffix, *typed, protocol::Encoding::Utf8);
  if (!text) return frames;
  if (auto frame = server_line(runtime, channel, text->view(), encoding)) frames.push_back(std::move(*frame));
  return frames;
}

std::string_view builtin_level_word(registry::UserLevel level) {
  static constexpr std::array<std::string_view, 6> kWords = {"Leech", "User", "Moderator", "Admin", "Elite",
                                                             "Console"};
  return level < kWords.size() ? kWords[level] : std::string_view{};
}

}  // namespace brellix::features
