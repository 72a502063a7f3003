// Filters over lists of user, channel and host names that arrive from
// outside (linked servers, guild peers, stored settings): validity of a list
// name, lookups by the ASCII key or the full Unicode lower-case key, and
// in-place cleaning that keeps the order of what stays. Pure; the caller
// owns and locks the lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brellix::handlers {

// 1 to 32 bytes without NUL, LF or CR.
bool is_valid_list_name(std::string_view name);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_name_key(std::string_view name);

// Every character in its Unicode lower-case form; text that is not UTF-8
// keeps its bytes.
std::string lowercase_name_key(std::string_view name);

// Whether a valid name of the list has the ASCII key.
bool find_nick_ignore_case(const std::vector<std::string>& names, std::string_view key);

// The first record whose name has the full lower-case key.
template <typename Record, typename NameOf>
const Record* find_by_lowercase_key(const std::vector<Record>& records, std::string_view key, NameOf name_of) {
  for (const auto& record : records) {
    if (lowercase_name_key(name_of(record)) == key) return &record;
  }
  return nullptr;
}

// Keeps the valid names whose ASCII key is new to the list and to `seen`
// (each kept key joins `seen`); true when an invalid name was dropped.
bool retain_new_valid_names(std::vector<std::string>& names, std::unordered_set<std::string>& seen);

// Keeps the entries whose name's full lower-case key is not in `keys`.
template <typename Entry, typename NameOf>
void retain_names_not_in_set(std::vector<Entry>& entries, const std::set<std::string>& keys, NameOf name_of) {
  std::erase_if(entries, [&](const Entry& entry) { return keys.contains(lowercase_name_key(name_of(entry))); });
}

// Keeps the entries whose name equals one of `names` byte for byte.
template <typename Entry, typename NameOf>
void retain_names_in_list(std::vector<Entry>& entries, const std::vector<std::string>& names, NameOf name_of) {
  std::erase_if(entries, [&](const Entry& entry) {
    return std::find(names.begin(), names.end(), name_of(entry)) == names.end();
  });
}

// Keeps the records whose id is not in `ids`; every record without a set.
template <typename Record, typename IdOf>
void retain_ids_not_in_set(std::vector<Record>& records, const std::set<std::uint32_t>* ids, IdOf id_of) {
  if (!ids) return;
  std::erase_if(records, [&](const Record& record) { return ids->contains(id_of(record)); });
}

// The distinct full lower-case keys in order of first appearance; names
// that are exactly "-" are skipped.
std::vector<std::string> collect_distinct_lowercase_names(const std::vector<std::string>& names);

}  // namespace brellix::handlers
