#include <optional>
#include <string>
#include <utility>

#include "channels/channel_registry.h"
#include "channels/channel_text.h"
#include "features/channels/channels.h"
#include "features/command/message_catalogue.h"
#include "features/command/notice_frames.h"
#include "features/points/points.h"
#include "features/text_commands/channel_text_parts.h"
#include "observability/version.h"
#include "persistence/accounts/passwords.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/link_payloads.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "settings/store/settings_control.h"
#include "texts/composite_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

std::string read_invite_alias(const CommandRuntime& runtime) {
  if (!runtime.settings) return {};
  auto guard = runtime.settings->invite_alias.read();
  if (!guard) return {};
  return **guard;
}

namespace {

CommandResult run_nested(Execution execution, SessionCommand nested) {
  auto run = run_nested_command(execution, std::move(nested));
  co_return co_await std::move(run);
}

// A rebuilt message run by its type's handler with the channel as its reply
// route.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_rebuilt(Execution execution, TextCommandInput& input, Rebuilt rebuilt, std::string stored) {
  auto nested = nested_command(input, stored);
  nested.message = std::move(rebuilt.message);
  nested.parsed = std::move(rebuilt.parsed);
  auto run = run_nested(execution, std::move(nested));
  co_return co_await std::move(run);
}

// Point (">point ...").
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_point(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  auto point = features::run_point_command(execution.runtime, input.sender, *preamble.stored,
                                           protocol::SharedBytes::copy_of(input.text), input.encoding);
  auto frames = co_await std::move(point);
  co_return reply_with(std::move(frames));
}

// The channel help, filtered by level, operator and topic flags.
session_command::CommandEnd run_help(const Execution& execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) return std::move(preamble.outcome);
  const auto& channels = execution.services.channels;
  const auto& identity = input.sender.identity();
  const auto membership = channels::query_channel_membership(channels, *preamble.stored, identity.nick, identity.level);
  if (membership.status == 255) return fail_without_reply();
  const bool operator_flag = membership.status != 2 && membership.is_operator != 0;
  auto snapshot = channels::find_channel_snapshot(channels, *preamble.stored);
  if (!snapshot) return fail_without_reply();
  const bool topic_flag = *snapshot && ((*snapshot)->modes & channels::kModeTopic) != 0;
  auto lines = texts::collect_channel_help_lines(execution.runtime.locale, static_cast<std::uint8_t>(identity.level),
                                                 identity.level == registry::kLevelConsole, operator_flag, topic_flag,
                                                 read_invite_alias(execution.runtime));
  return reply_with(server_lines(execution.runtime, *preamble.stored, lines, input.encoding));
}

// The channel and its message of the day when the session is a member.
struct MemberMotd {
  std::string channel;
  std::string motd;
};
channels::MembershipResult<std::optional<MemberMotd>> member_motd(const channels::ChannelContext& context,
                                                                  std::string_view channel,
                                                                  const registry::SessionKey& session) {
  auto key = channels::membership_key(channel);
  if (!key) return std::unexpected(key.error());
  auto guard = context.registry->lock();
  if (!guard) return std::unexpected(guard.error());
  const auto it = (*guard)->channels.find(*key);
  if (it == (*guard)->channels.end()) return std::optional<MemberMotd>{};
  for (const auto& member : it->second.members) {
    if (member.session_key == session) return std::optional<MemberMotd>{MemberMotd{it->second.name, it->second.motd}};
  }
  return std::optional<MemberMotd>{};
}

// One line per LF (a CR before it removed, no line after a final LF),
// comment lines left out, double quotes turned into back quotes, each line
// quoted.
std::vector<std::string> motd_lines(std::string_view motd) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < motd.size()) {
    const auto end = motd.find('\n', start);
    std::string_view line = motd.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = end == std::string_view::npos ? motd.size() : end + 1;
    if (!line.empty() && line.front() == ';') continue;
    std::string quoted = "\"";
    for (char c : line) quoted.push_back(c == '"' ? '`' : c);
    quoted.push_back('"');
    lines.push_back(std::move(quoted));
  }
  return lines;
}

// The channel's message of the day, for a member, as "Server" lines.
session_command::CommandEnd run_motd(const Execution& execution, TextCommandInput& input) {
  const auto& parsed = std::get<protocol::PublicMessage>(*input.command.parsed);
  auto channel = protocol::decode_text(parsed.channel.view(), input.encoding);
  if (!channel) return reply_with({});
  auto found = member_motd(execution.services.channels, *channel, *input.command.session);
  if (!found) {
    // An invalid name counts as a channel the sender is not in.
    if (found.error() == channels::ChannelMembershipError::LockPoisoned) return fail_without_reply();
    return reply_with({});
  }
  if (!*found) return reply_with({});
  return reply_with(
                    server_lines(execution.runtime, (*found)->channel, motd_lines((*found)->motd), input.encoding));
}

std::uint16_t ban_type(std::string_view word) {
  const std::string lower = [&] {
    std::string out(word);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }();
  if (lower == "ban") return 422;
  if (lower == "unban") return 423;
  if (lower == "banip") return 8111;
  if (lower == "banlist") return 420;
  return 424;
}

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_channel_bans(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const std::uint16_t type = ban_type(command_word(input.text).value_or(""));
  const std::string_view rest = command_rest(input.text);
  if (auto usage = check_command_usage(execution.runtime, type, rest, *preamble.stored, input.encoding)) {
    co_return reply_with(std::move(*usage));
  }
  auto payload = channel_payload(input, *preamble.stored, rest);
  if (!payload) co_return reply_with({});
  auto run = run_rebuilt(execution, input, rebuild_message(type, trim_control_bytes(*payload), input.encoding),
                         *preamble.stored);
  co_return co_await std::move(run);
}

// Emote, operator message and operator emote: the channel payload as typed.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_channel_talk(Execution execution, TextCommandInput& input, std::uint16_t type) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  auto payload = channel_payload(input, *preamble.stored, command_rest(input.text));
  if (!payload) co_return reply_with({});
  auto encoded_channel = protocol::encode_text(*preamble.stored, input.encoding);
  Rebuilt rebuilt = rebuild_message(type, std::move(*payload), input.encoding);
  if (rebuilt.malformed) {
    // An emote without text runs with an empty text; the operator forms run
    // with an empty channel and text.
    if (type == 824) {
      rebuilt.parsed.emplace(protocol::QuotedTextMessage{
          encoded_channel ? std::move(*encoded_channel) : protocol::SharedBytes{}, protocol::SharedBytes::copy_of("\"\"")});
    } else if (type == 8118) {
      rebuilt.parsed.emplace(protocol::QuotedTextMessage{});
    } else {
      rebuilt.parsed.emplace(protocol::ChannelWallop{});
    }
  }
  auto run = run_rebuilt(execution, input, std::move(rebuilt), *preamble.stored);
  co_return co_await std::move(run);
}

// Wallop and announcement: the rest as the text of the nested command.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_broadcast(Execution execution, TextCommandInput& input, std::uint16_t type,
                            registry::UserLevel minimum) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  if (input.level() < minimum) {
    co_return reply_with(deny_in_channel(execution.runtime, *preamble.stored, input.encoding));
  }
  auto nested = nested_command(input, std::nullopt);
  nested.message = protocol::Message{type, protocol::SharedBytes::copy_of(command_rest(input.text))};
  auto run = run_nested(execution, std::move(nested));
  co_return co_await std::move(run);
}

session_command::CommandEnd run_operator_list(const Execution& execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) return std::move(preamble.outcome);
  if (input.level() < registry::kLevelModerator) {
    return reply_with(deny_in_channel(execution.runtime, *preamble.stored, input.encoding));
  }
  auto snapshot = channels::find_channel_snapshot(execution.services.channels, *preamble.stored);
  if (!snapshot) return fail_without_reply();
  std::vector<std::string> lines;
  if (*snapshot) lines = (*snapshot)->operators;
  lines.emplace_back(".");
  return reply_with(server_lines(execution.runtime, *preamble.stored, lines, input.encoding));
}

session_command::CommandEnd run_one_line(const Execution& execution, TextCommandInput& input, const std::string& line) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) return std::move(preamble.outcome);
  return reply_with(server_lines(execution.runtime, *preamble.stored, {line}, input.encoding));
}

session_command::CommandEnd run_unknown_word(const Execution& execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) return std::move(preamble.outcome);
  return reply_with(unknown_command_in_channel(execution.runtime, *preamble.stored, UnknownFamily::Word,
                                               command_word(input.text).value_or(""), input.encoding));
}

// Commands that carry the rest as typed: friends list, show server, user
// mode, whois.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_rest_command(Execution execution, TextCommandInput& input, std::uint16_t type, bool route) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const std::string_view rest = command_rest(input.text);
  if (type == 10119) {
    if (auto usage = check_command_usage(execution.runtime, type, rest, *preamble.stored, input.encoding)) {
      co_return reply_with(std::move(*usage));
    }
  }
  auto nested = nested_command(input, route ? std::optional<std::string>(*preamble.stored) : std::nullopt);
  if (type == 8115) {
    nested.message = protocol::Message{8115, protocol::SharedBytes::copy_of("list")};
    nested.parsed.emplace(protocol::FriendsCommand{protocol::FriendsCommand::Kind::List, {}});
  } else {
    Rebuilt rebuilt = rebuild_message(type, std::string(rest), input.encoding);
    nested.message = std::move(rebuilt.message);
    nested.parsed = std::move(rebuilt.parsed);
  }
  auto run = run_nested(execution, std::move(nested));
  co_return co_await std::move(run);
}

// ">remove <channel>": drops the named channel, not this one.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_remove(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const std::string_view rest = command_rest(input.text);
  if (auto usage = check_command_usage(execution.runtime, 10207, rest, *preamble.stored, input.encoding)) {
    co_return reply_with(std::move(*usage));
  }
  auto run =
      run_rebuilt(execution, input, rebuild_message(10207, std::string(rest), input.encoding), *preamble.stored);
  co_return co_await std::move(run);
}

struct SettingWord {
  std::uint16_t type;
};
SettingWord setting_word(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "invite") return {10210};
  if (lower == "limit") return {826};
  if (lower == "level") return {823};
  if (lower == "topic") return {410};
  if (lower == "op") return {10204};
  if (lower == "deop") return {10205};
  if (lower == "voice") return {10211};
  if (lower == "unvoice") return {10212};
  if (lower == "kick") return {829};
  if (lower == "mode") return {10209};
  if (lower == "drop") return {10207};
  return {820};
}

// The channel commands rebuilt over the channel payload: invite, limit,
// level, topic, op, deop, voice, unvoice, kick, mode, drop, clear.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_channel_setting(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  const auto word = setting_word(command_word(input.text).value_or(""));
  const std::string_view rest = command_rest(input.text);
  const bool checked = word.type == 10210 || word.type == 10204 || word.type == 10205 || word.type == 10211 ||
                       word.type == 10212 || word.type == 829;
  if (checked) {
    if (auto usage = check_command_usage(execution.runtime, word.type, rest, *preamble.stored, input.encoding)) {
      co_return reply_with(std::move(*usage));
    }
  }
  // ">level" and ">limit" without words: the channel's current value.
  if (word.type == 823 || word.type == 826) {
    auto current = features::answer_channel_setting_query(execution.runtime, execution.services.channels, word.type,
                                                         rest, *preamble.stored, input.encoding);
    if (current) co_return *current ? reply_with(std::move(**current)) : fail_without_reply();
  }
  auto payload = channel_payload(input, *preamble.stored, rest);
  if (!payload) co_return reply_with({});
  const bool trimmed = word.type == 10209 || word.type == 10207 || word.type == 820;
  Rebuilt rebuilt =
      rebuild_message(word.type, trimmed ? trim_control_bytes(*payload) : std::move(*payload), input.encoding);
  auto run = run_rebuilt(execution, input, std::move(rebuilt), *preamble.stored);
  co_return co_await std::move(run);
}

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_ghost(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  auto run = run_rebuilt(execution, input, rebuild_message(8120, std::string(command_rest(input.text)), input.encoding),
                         *preamble.stored);
  co_return co_await std::move(run);
}

// ">msg <user> <text>": a private message; malformed, the invalid-arguments
// answer.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_message(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  Rebuilt rebuilt = rebuild_message(205, std::string(command_rest(input.text)), input.encoding);
  // A user without a text is as malformed as no user at all.
  const auto* message = rebuilt.parsed ? std::get_if<protocol::PrivateMessage>(&*rebuilt.parsed) : nullptr;
  if (rebuilt.malformed || message == nullptr || message->text.empty()) {
    auto nested = nested_command(input, std::nullopt);
    nested.kind = Kind::RefusedPayload;
    nested.message = protocol::Message{205, {}};
    auto run = run_nested(execution, std::move(nested));
    co_return co_await std::move(run);
  }
  auto run = run_rebuilt(execution, input, std::move(rebuilt), *preamble.stored);
  co_return co_await std::move(run);
}

// ">part": the nested leave's frames answer the outer command; the other
// members are told as its membership reply goes.
// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_part(Execution execution, TextCommandInput& input) {
  auto preamble = channel_preamble(execution, input);
  if (!preamble.stored) co_return std::move(preamble.outcome);
  auto payload = channel_payload(input, *preamble.stored, command_rest(input.text));
  if (!payload) co_return reply_with({});
  SessionCommand nested;
  nested.kind = Kind::ClientMessage;
  nested.session = input.command.session;
  nested.encoding = input.command.encoding;
  nested.peer = input.command.peer;
  nested.message = protocol::Message{401, protocol::SharedBytes::copy_of(trim_control_bytes(*payload))};
  auto run = run_nested(execution, std::move(nested));
  auto end = co_await std::move(run);
  auto frames = session_command::answer_as<session_command::FrameList>(std::move(end));
  if (!frames) co_return fail_without_reply();
  co_return std::move(*frames);
}

}  // namespace

TextCommandInput::~TextCommandInput() { persistence::wipe_secret(text); }

Preamble channel_preamble(const Execution& execution, TextCommandInput& input) {
  Preamble preamble;
  const auto& parsed = std::get<protocol::PublicMessage>(*input.command.parsed);
  auto channel = protocol::decode_text(parsed.channel.view(), input.encoding);
  if (!channel) {
    preamble.outcome = reply_with({});
    return preamble;
  }
  auto stored = channels::channel_name_if_member(execution.services.channels, *channel, *input.command.session);
  if (!stored) {
    // An invalid name counts as a channel the sender is not in.
    preamble.outcome = stored.error() == channels::ChannelMembershipError::LockPoisoned ? fail_without_reply()
                                                                                      : reply_with({});
    return preamble;
  }
  if (!*stored) {
    preamble.outcome = reply_with({});
    return preamble;
  }
  preamble.stored = std::move(**stored);
  return preamble;
}

session_command::CommandEnd reply_with(registry::EncodedFrames frames) { return frames; }

session_command::CommandEnd fail_without_reply() { return CommandOutcome::FailedWithoutReply; }

SessionCommand nested_command(TextCommandInput& input, const std::optional<std::string>& route_channel) {
  SessionCommand nested;
  nested.kind = Kind::ClientMessage;
  nested.session = input.command.session;
  nested.encoding = input.command.encoding;
  nested.peer = input.command.peer;
  if (route_channel) nested.reply_route = session_command::ReplyRoute{protocol::SharedBytes::copy_of(*route_channel)};
  return nested;
}

Rebuilt rebuild_message(std::uint16_t type, std::string payload, protocol::Encoding encoding) {
  Rebuilt rebuilt;
  rebuilt.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
  persistence::wipe_secret(payload);
  if (const CatalogueRow* row = catalogue_row(type); row && row->entry.parse) {
    rebuilt.parsed = row->entry.parse(rebuilt.message, encoding);
    rebuilt.malformed = !rebuilt.parsed;
  }
  return rebuilt;
}

std::optional<std::string> channel_payload(const TextCommandInput& input, std::string_view stored,
                                           std::string_view rest) {
  auto payload = protocol::encode_text(stored, input.encoding);
  if (!payload) return std::nullopt;
  std::string joined(payload->view());
  if (!rest.empty()) joined.append(" ").append(rest);
  return joined;
}

std::string trim_control_bytes(std::string_view bytes) {
  auto kept = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  std::size_t begin = 0;
  std::size_t end = bytes.size();
  while (begin < end && !kept(bytes[begin])) ++begin;
  while (end > begin && !kept(bytes[end - 1])) --end;
  return std::string(bytes.substr(begin, end - begin));
}

// kept alive by: the text command, which owns the input and awaits this step
CommandResult run_text_command(Execution execution, TextCommandInput& input) {
  using T = TextCommand;
  switch (input.row) {
    case T::Point: {
      auto run = run_point(execution, input);
      co_return co_await std::move(run);
    }
    case T::Help: co_return run_help(execution, input);
    case T::Motd: co_return run_motd(execution, input);
    case T::ChannelBans: {
      auto run = run_channel_bans(execution, input);
      co_return co_await std::move(run);
    }
    case T::Emote: {
      auto run = run_channel_talk(execution, input, 824);
      co_return co_await std::move(run);
    }
    case T::OperatorMessage: {
      auto run = run_channel_talk(execution, input, 10208);
      co_return co_await std::move(run);
    }
    case T::OperatorEmote: {
      auto run = run_channel_talk(execution, input, 8118);
      co_return co_await std::move(run);
    }
    case T::Wallop: {
      auto run = run_broadcast(execution, input, 627, registry::kLevelModerator);
      co_return co_await std::move(run);
    }
    case T::Announce: {
      auto run = run_broadcast(execution, input, 628, registry::kLevelAdmin);
      co_return co_await std::move(run);
    }
    case T::AdminRedirect:
    case T::AdminDebug:
    case T::AdminBlocked:
    case T::AdminHelp:
    case T::AdminRegisteredList:
    case T::AdminAddress:
    case T::AdminVerb:
    case T::AdminPassmail:
    case T::AdminUnknown: {
      auto run = run_admin_text_command(execution, input);
      co_return co_await std::move(run);
    }
    case T::ServerAnswered:
    case T::ServerNested:
    case T::ServerUnknown: {
      auto run = run_server_text_command(execution, input);
      co_return co_await std::move(run);
    }
    case T::ListFriends: {
      auto run = run_rest_command(execution, input, 8115, true);
      co_return co_await std::move(run);
    }
    case T::OperatorList: co_return run_operator_list(execution, input);
    // ">say" is ignored: nothing reaches the channel.
    case T::Say: co_return reply_with({});
    case T::Remove: {
      auto run = run_remove(execution, input);
      co_return co_await std::move(run);
    }
    case T::ShowServer: {
      auto run = run_rest_command(execution, input, 10119, true);
      co_return co_await std::move(run);
    }
    case T::ChannelSetting:
    case T::ChannelOperator:
    case T::Kick:
    case T::ChannelMode:
    case T::Drop:
    case T::Clear: {
      auto run = run_channel_setting(execution, input);
      co_return co_await std::move(run);
    }
    case T::UserMode: {
      auto run = run_rest_command(execution, input, 10203, true);
      co_return co_await std::move(run);
    }
    case T::Version: co_return run_one_line(execution, input, observability::format_server_version_id());
    case T::Console: co_return run_one_line(execution, input, features::read_console_name(execution.runtime));
    case T::Whois: {
      auto run = run_rest_command(execution, input, 603, true);
      co_return co_await std::move(run);
    }
    case T::Ghost: {
      auto run = run_ghost(execution, input);
      co_return co_await std::move(run);
    }
    case T::PrivateMessage: {
      auto run = run_message(execution, input);
      co_return co_await std::move(run);
    }
    case T::Part: {
      auto run = run_part(execution, input);
      co_return co_await std::move(run);
    }
    case T::UnknownWord: co_return run_unknown_word(execution, input);
    case T::Speech: break;
  }
  co_return reply_with({});
}

}  // namespace brellix::features
