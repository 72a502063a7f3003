// Small operations the command executor applies to the texts and lists it
// handles: the rewrite of a text command addressed to the console user, and
// selections over record lists from stores and services. Pure functions,
// apart from reading the console user's name cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/command_runtime.h"
#include "protocol/shared_bytes.h"

namespace brellix::effects {

// ">Console-ab12cd34 #room" becomes ">invite #room" when the first word is
// the console user's name (ASCII letters compared without case); any other
// text comes back unchanged.
protocol::SharedBytes rewrite_console_name_command(const CommandRuntime& runtime, protocol::SharedBytes text,
                                                   bool raw_text);

struct FlaggedEntry {
  std::string first;
  std::string second;
  std::string third;
  bool flag = false;
};
std::optional<FlaggedEntry> next_flagged_entry(std::vector<FlaggedEntry> entries);

template <typename Record, typename Member>
std::uint64_t count_entries_without_value(const std::vector<Record>& records, Member member, std::uint64_t start) {
  for (const auto& record : records) {
    if (!(record.*member)) ++start;
  }
  return start;
}

struct NamedEntry {
  std::string first_name;
  std::string second_name;
};
std::optional<NamedEntry> find_entry_by_either_name(std::vector<NamedEntry> entries, std::string_view name);

struct LoginEntry {
  std::string name;
  std::uint32_t identifier = 0;
  bool flag = false;
};
// The first flagged record of another name (ASCII case folded) with the
// identifier.
std::optional<LoginEntry> find_login_record(std::vector<LoginEntry> entries, std::string_view name,
                                            std::uint32_t identifier);

// One owned text per byte range (offset, length); invalid UTF-8 becomes
// U+FFFD. The ranges come from the caller's own parse of the same text.
std::vector<std::string> split_text_by_ranges(std::string_view text,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& ranges);

}  // namespace brellix::effects
