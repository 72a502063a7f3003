// Terms acceptance at login: the document `consent` of the runtime settings
// document. A default-built ConsentDocument is the document read from an empty
// object. The reader keeps texts as written; filling in built-in texts and
// checking ranges belong to the settings load.
// Plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brellix::settings {

struct ConsentDocument {
  bool enabled = false;
  std::optional<std::string> body;           // `{phrase}` stands for the accept phrase
  std::optional<std::string> accept_phrase;
  // Older list form of the accept phrase: read, never written.
  std::optional<std::vector<std::string>> accept_phrases;
  bool chat_block = true;
  bool transfer_block = false;
  bool mistype_ban_enabled = true;
  std::uint16_t mistype_ban_attempts = 9;
  std::uint16_t mistype_ban_hours = 24;
  std::uint16_t retention_days = 7;
  bool operator==(const ConsentDocument&) const = default;
};

}  // namespace brellix::settings
