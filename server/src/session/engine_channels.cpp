// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine_parts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "channels/grouped_delivery.h"
#include "protocol/fields.h"

namespace brellix::session::detail {

// ======================================================================
// Channel commands

// A channel command: '>' and a word, numeric ("603 ...") or "raw" with the
// type as its first argument. The converted message, or nothing.
std::optional<Message> read_channel_command(std::string_view text) {
  if (text.size() < 2 || text.front() != '>') return std::nullopt;
  std::string_view rest = text.substr(1);
  std::size_t word_end = rest.find(' ');
  std::string_view word = rest.substr(0, word_end);
  if (word.empty()) return std::nullopt;
  auto from_field_two = [](std::string_view line) -> std::string_view {
    auto field = protocol::locate_field(line, 1);
    return field ? line.substr(field->start) : std::string_view();
  };
  auto parse_type = [](std::string_view digits, bool plus_allowed) -> std::optional<std::uint16_t> {
    if (plus_allowed && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  std::optional<std::uint16_t> type;
  std::string_view payload;
  if (std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    type = parse_type(word, false);
    payload = from_field_two(text.substr(1));
  } else if (session_command::names_equal_ignore_ascii_case(word, "raw")) {
    std::string_view args = from_field_two(text.substr(1));
    std::size_t space = args.find(' ');
    type = parse_type(args.substr(0, space), true);
    payload = from_field_two(args);
  }
  if (!type) return std::nullopt;
  return Message{*type, SharedBytes::copy_of(payload)};
}

// ======================================================================
// Channel forwarding waits

Awaitable<Step> Engine::forward_membership(SessionCommand command) {
  Step step;
  auto reply = co_await run_for_reply<session_command::MembershipReply>(std::move(command));
  if (!reply) {
    step = reply.error();
  } else {
    step = co_await write_frames(reply->frames);
    // The other members hear of it whether or not this client could be told.
    reply->batch.flush();
  }
  co_return step;
}

Awaitable<Step> Engine::forward_topic(SessionCommand command) {
  Step step = co_await forward_frames(std::move(command), false);
  if (!step) step = co_await flush_held_outbound();
  co_return step;
}

Awaitable<Step> Engine::forward_channel_query(Message message, protocol::PublicMessage parsed) {
  SessionCommand command = new_command(Kind::ChannelMembershipQuery, message);
  command.channel = parsed.channel;
  command.message = {};
  Step step;
  auto reply = co_await run_for_reply<session_command::ChannelTextAnswer>(std::move(command));
  if (!reply) {
    step = reply.error();
  } else if (reply->text) {
    if (auto converted = read_channel_command(parsed.text.view())) {
      rare_state().deferred.emplace(DeferredMessage{std::move(*converted), std::move(*reply->text)});
    }
  }
  co_return step;
}

}  // namespace brellix::session::detail
