// User modes: each logged-in terminal's 64-bit mask over 27 categories of
// server notices. A set bit switches that category's notices off for the
// terminal; a clear bit leaves them on. ERROR and ANNOUNCE may be changed by
// anyone; the other categories only by privileged callers (Moderator and up),
// and only those callers see them reported.
//
// Users: the session registry (applies mode commands, picks notice
// recipients), the command executor (reports a mask), the notice pipeline and
// the operation log (name a category). Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::protocol {

struct UserModeCategory {
  std::string_view keyword;  // upper case; compared ignoring ASCII case
  std::uint64_t bit;
  bool privileged;
};

// In report order.
inline constexpr std::array<UserModeCategory, 27> kUserModeCategories{{
    {"ERROR", 0x2, false},        {"ANNOUNCE", 0x4, false},   {"MBAN", 0x10, true},
    {"MBANCONN", 0x20, true},     {"SBAN", 0x40, true},       {"SBANCONN", 0x80, true},
    {"CHANGE", 0x100, true},      {"KILL", 0x200, true},      {"LEVEL", 0x400, true},
    {"SERVER", 0x800, true},      {"MUZZLE", 0x1000, true},   {"PORT", 0x2000, true},
    {"WALLOP", 0x4000, true},     {"CLOAK", 0x8000, true},    {"FLOOD", 0x10000, true},
    {"MSG", 0x20000, true},       {"WHOIS", 0x40000, true},   {"BROWSE", 0x800000, true},
    {"MOTD", 0x1000000, true},    {"MFRIEND", 0x10000000, true},
    {"SFRIEND", 0x20000000, true}, {"CHANNEL", 0x100000, true}, {"REGISTER", 0x200000, true},
    {"VAR", 0x400000, true},      {"PING", 0x2000000, true},  {"LEECH", 0x4000000, true},
    {"SAMENIC", 0x8000000, true},
}};

// Every category bit together.
inline constexpr std::uint64_t kAllUserModeCategories = 0x3FF7FFF6;

// Applies the tokens of a user-mode command ("-KILL +LEVEL", "ALL", "NONE")
// to a mask. ALL switches every category on and NONE every category off,
// whoever asks; "-NAME" switches one off and "+NAME" on, privileged
// categories only for privileged callers. Other tokens are ignored.
std::uint64_t apply_user_mode_tokens(std::uint64_t mask, std::string_view text, bool privileged);

// The keywords of the categories that are on, in table order, separated by
// single spaces; a non-privileged caller sees only its own two categories.
std::string user_mode_report(std::uint64_t mask, bool privileged);

// The keyword of the one category whose bit `bits` is; nothing for zero,
// several bits, or a bit that is not a category.
std::optional<std::string_view> user_mode_name(std::uint64_t bits);

}  // namespace brellix::protocol
