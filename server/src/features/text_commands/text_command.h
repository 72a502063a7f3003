// The words of the channel text interpreter: the rewriting of a channel
// text before it is read (shouting, invite alias), the recognition order of
// the ">" commands, the usage table, and the "Server" lines that answer a
// command in its channel (usage, permission denied, unknown command).
// Pure functions, apart from rendering protocol texts; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "registry/terminal.h"
#include "registry/terminal_egress.h"
#include "texts/protocol_text_key.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The test of the recognition order that takes a text; the first that
// accepts it decides. `Speech` is a text no test takes.
enum class TextCommand : std::uint8_t {
  Point,
  Help,
  Motd,
  ChannelBans,
  Emote,
  OperatorMessage,
  OperatorEmote,
  Wallop,
  Announce,
  AdminRedirect,
  AdminDebug,
  AdminBlocked,
  AdminHelp,
  AdminRegisteredList,
  AdminAddress,
  AdminVerb,
  AdminPassmail,
  AdminUnknown,
  ServerAnswered,
  ServerNested,
  ServerUnknown,
  ListFriends,
  OperatorList,
  Say,
  Remove,
  ShowServer,
  ChannelSetting,
  ChannelOperator,
  Kick,
  UserMode,
  ChannelMode,
  Version,
  Console,
  Whois,
  Ghost,
  PrivateMessage,
  Drop,
  Clear,
  Part,
  UnknownWord,
  Speech,
};

// The recognition order over the text as rewritten. `motd_decodes`: the
// channel field and the text both decode in the sender's encoding (the
// message-of-the-day test asks for it); `encoding` decodes the text for it.
TextCommand recognize_text_command(std::string_view text, protocol::Encoding encoding, bool channel_decodes);

// The command word: the bytes after ">" up to the first space; nothing for a
// text that does not begin with ">".
std::optional<std::string_view> command_word(std::string_view text);
// The rest: from the start of the text's second field to the end; empty when
// there is none.
std::string_view command_rest(std::string_view text);
// The sub-word of ">admin" or ">server" (the second field up to its first
// space, ASCII-lower-cased; "help" without a second field), and the
// arguments from the third field on (empty when there is none).
std::string command_sub_word(std::string_view text);
// The same sub-word as typed: neither lower-cased nor defaulted.
std::string_view command_sub_word_as_typed(std::string_view text);
std::string_view command_arguments(std::string_view text);

// "a"/"admin" and "s"/"server" in any ASCII case.
bool is_admin_word(std::string_view word);
bool is_server_word(std::string_view word);

// The message type of an ">admin" verb that runs as a protocol command.
std::optional<std::uint16_t> admin_verb_type(std::string_view sub_word);
// The message type of a ">server" verb that runs as a link command.
std::optional<std::uint16_t> server_verb_type(std::string_view sub_word);

// The text with its capitals lowered when shouting is prevented and the
// sender is below Moderator and the text equals its own upper-case form; an
// undecodable text, or a lower-case form that does not encode, is kept.
std::string filter_shouting(std::string_view text, registry::UserLevel level, bool prevent_shouting,
                            protocol::Encoding encoding);
// ">" + alias + rest becomes ">invite" + rest when the word equals the alias
// under Unicode lower-casing; any other text comes back unchanged.
std::string rewrite_invite_alias(std::string_view text, std::string_view alias, protocol::Encoding encoding);

// The usage rule of a message type: its text key and the least number of
// words its arguments need. Nothing for a type without a rule.
struct UsageRule {
  texts::Key key;
  std::size_t min_words = 1;
};
std::optional<UsageRule> usage_rule(std::uint16_t message_type);
// Runs of bytes between single spaces; empty runs do not count.
std::size_t count_words(std::string_view arguments);

// One "Server" line in the channel (its stored name); nothing when a part
// does not encode or the frame is over the payload limit.
std::optional<protocol::SharedBytes> server_line(const features::CommandRuntime& runtime, std::string_view channel,
                                                 std::string_view text, protocol::Encoding encoding);
// Every line that can be built, in order.
registry::EncodedFrames server_lines(const features::CommandRuntime& runtime, std::string_view channel,
                                     const std::vector<std::string>& lines, protocol::Encoding encoding);

// The usage line when the arguments have too few words for the type.
std::optional<registry::EncodedFrames> check_command_usage(const features::CommandRuntime& runtime,
                                                           std::uint16_t message_type, std::string_view arguments,
                                                           std::string_view channel, protocol::Encoding encoding);
// "permission denied" as a "Server" line (an empty list when it cannot be
// built).
registry::EncodedFrames deny_in_channel(const features::CommandRuntime& runtime, std::string_view channel,
                                        protocol::Encoding encoding);

enum class UnknownFamily : std::uint8_t { Word, Admin, Server };
// "Unknown command "<word as typed>"..." with the family's help hint; an
// empty list when the word does not decode in the user's encoding or the
// line cannot be built.
registry::EncodedFrames unknown_command_in_channel(const features::CommandRuntime& runtime, std::string_view channel,
                                                   UnknownFamily family, std::string_view word, protocol::Encoding encoding);

// The built-in word of a level ("Leech" ... "Console"), not the display name.
std::string_view builtin_level_word(registry::UserLevel level);

}  // namespace brellix::features
