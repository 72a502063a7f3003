// Command words and text commands: the verb tables of the service
// pseudo-users, the parsers of channel texts that begin with ">" (each
// answers the message type the text stands for and its argument part, or
// only the argument part, or a subcommand word), and NickServ's answer to a
// verb nobody else took.
// Pure functions over constant tables, safe from any thread; the argument
// parts are slices that share the text's storage.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effects/command_runtime.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "registry/terminal_egress.h"

namespace brellix::effects {

// A message type with the argument part of the text that stands for it.
struct ParsedTextCommand {
  std::uint16_t message_type = 0;
  protocol::SharedBytes arguments;
  friend bool operator==(const ParsedTextCommand&, const ParsedTextCommand&) = default;
};

// Word tables of the pseudo-user verbs; words compare byte for byte (the
// callers lower-case them first).
std::optional<std::uint16_t> channel_command_type(std::string_view word);
std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word);
std::optional<std::uint16_t> admin_command_type(std::string_view word);

// The command word of a text command (after ">" up to the first space), or
// nothing when the text is one byte long or does not begin with ">".
std::optional<std::string_view> text_command_word(std::string_view text);
// The argument part: from the start of the text's second field to its end;
// empty when there is no second field.
protocol::SharedBytes text_command_arguments(const protocol::SharedBytes& text);

// The parsers compare their words ignoring ASCII case.
std::optional<ParsedTextCommand> parse_channel_ban_text_command(const protocol::SharedBytes& text);
std::optional<ParsedTextCommand> parse_channel_setting_text_command(const protocol::SharedBytes& text);
std::optional<ParsedTextCommand> parse_channel_operator_text_command(const protocol::SharedBytes& text);
// >a / >admin and >s / >server: the type of the subcommand and the
// subcommand's own argument part.
std::optional<ParsedTextCommand> parse_admin_text_command(const protocol::SharedBytes& text);
std::optional<ParsedTextCommand> parse_server_text_command(const protocol::SharedBytes& text);
std::optional<protocol::SharedBytes> parse_emote_text_command(const protocol::SharedBytes& text);
std::optional<protocol::SharedBytes> parse_opsay_text_command(const protocol::SharedBytes& text);
std::optional<protocol::SharedBytes> parse_opemote_text_command(const protocol::SharedBytes& text);
// The subcommand word lower-cased in ASCII, "help" when there is none.
std::optional<std::string> admin_text_subcommand(const protocol::SharedBytes& text);
std::optional<std::string> server_text_subcommand(const protocol::SharedBytes& text);

// The argument part when the command word is one of `words`.
std::optional<protocol::SharedBytes> match_text_command_words(const protocol::SharedBytes& text,
                                                              std::initializer_list<std::string_view> words);
// True when the text has no second field or its argument part is all spaces.
bool text_command_has_no_argument(const protocol::SharedBytes& text);

// The fields of the message from index `first` on, each decoded in the
// session's encoding; nothing when one does not decode.
std::optional<std::vector<std::string>> decode_fields_from(const protocol::Message& message, bool raw_text,
                                                           std::size_t first);

// NickServ's answer to a private message no verb handler took: the help
// lines for "help" or no verb, else the invalid-command text.
registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                bool raw_text);

}  // namespace brellix::effects
