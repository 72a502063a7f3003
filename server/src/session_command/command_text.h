// Small text helpers shared by the session's dispatch and the command
// executor's text-command interpreters: service pseudo-user names, ASCII
// case-insensitive name comparison, and the splitting of a typed command into
// its first words and the rest. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brellix::session_command {

// The service pseudo-users, numbered as reply routes number them.
enum class ServiceName : std::uint8_t { OperServ = 0, NickServ = 1, ChanServ = 2, MsgServ = 3 };

// Same length and equal bytes once ASCII "A" to "Z" are lowered; other bytes
// compare as they are.
bool names_equal_ignore_ascii_case(std::string_view a, std::string_view b);

// The words joined by single spaces and trimmed; one enclosing pair of
// double quotes is removed when the text is at least two characters long
// and both begins and ends with one, then trimmed again. Nothing when no
// text is left.
std::optional<std::string> join_rest_text(std::span<const std::string_view> words);

}  // namespace brellix::session_command
