#include "observability/operation_event.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "observability/text_util.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::observability {

std::string_view category_word(OperationCategory category) {
  static constexpr std::array<std::string_view, kOperationCategoryCount> kWords = {
      "login", "logout", "search", "browse", "transfer", "link", "local2global", "guild", "admin", "system", "audit"};
  const auto index = static_cast<std::size_t>(category);
  return index < kWords.size() ? kWords[index] : "system";
}

std::string_view level_word(OperationLevel level) {
  switch (level) {
    case OperationLevel::Info:
      return "info";
    case OperationLevel::Warning:
      return "warning";
    case OperationLevel::Error:
      return "error";
  }
  return "info";
}

const std::string* OperationEvent::text_field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return std::get_if<std::string>(&value);
  }
  return nullptr;
}

OperationLevel operation_level(const OperationEvent& event) {
  const std::string_view name = event.name;
  if (name == "audit.recorded") {
    const std::string* outcome = event.text_field("outcome");
    if (outcome != nullptr && *outcome == "failure") return OperationLevel::Error;
    if (outcome != nullptr && *outcome == "rejected") return OperationLevel::Warning;
    return OperationLevel::Info;
  }
  if (name == "system.admin_certificate") {
    for (const auto& [key, value] : event.fields) {
      if (key != "error") continue;
      const bool marked = std::holds_alternative<std::string>(value) ||
                          (std::holds_alternative<bool>(value) && std::get<bool>(value));
      return marked ? OperationLevel::Error : OperationLevel::Info;
    }
    return OperationLevel::Info;
  }
  if (name == "system.share_storage_failed" || name == "system.database_checkpoint_failed" ||
      name == "system.database_wal_missing") {
    return OperationLevel::Error;
  }
  if (name == "system.database_backup") {
    const std::string* outcome = event.text_field("outcome");
    return outcome != nullptr && *outcome == "failed" ? OperationLevel::Error : OperationLevel::Info;
  }
  if (name == "system.database_checkpoint_incomplete" || name == "local2global.external_address_upnp" ||
      name == "guild.refused" || name == "login.rejected" || name == "login.unregistered_rejected" ||
      name.ends_with(".failed") || name.ends_with("_failed")) {
    return OperationLevel::Warning;
  }
  return OperationLevel::Info;
}

namespace {

constexpr std::array<std::string_view, 6> kFixedMembers = {"id", "timestampUtc", "level",
                                                           "category", "messageKey", "actor"};

std::expected<nlohmann::json, SerializeError> to_json(const OperationValue& value) {
  struct Visitor {
    std::expected<nlohmann::json, SerializeError> operator()(std::nullptr_t) const { return nlohmann::json(nullptr); }
    std::expected<nlohmann::json, SerializeError> operator()(bool v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(std::int64_t v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(std::uint64_t v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(double v) const {
      if (!std::isfinite(v)) return std::unexpected(SerializeError::InvalidValue);
      return nlohmann::json(v);
    }
    std::expected<nlohmann::json, SerializeError> operator()(const std::string& v) const { return nlohmann::json(v); }
    std::expected<nlohmann::json, SerializeError> operator()(const JsonText& v) const {
      auto parsed = nlohmann::json::parse(v.text, nullptr, false);
      if (parsed.is_discarded()) return std::unexpected(SerializeError::InvalidValue);
      return parsed;
    }
  };
  return std::visit(Visitor{}, value);
}

// The bytes a JSON string takes as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// True when none of the eight bytes at `bytes` needs an escape or starts a
// UTF-8 sequence: all of them are printable ASCII other than the quote and
// the backslash.
bool plain_json_word(const char* bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t high = word & kHighs;                              // 0x80 and above
  const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighs;  // below 0x20
  const std::uint64_t quote = has_zero(word ^ ('"' * kOnes));
  const std::uint64_t backslash = has_zero(word ^ ('\\' * kOnes));
  return (high | control | quote | backslash) == 0;
}

// The most bytes a text takes as a JSON string: every byte escaped as
// \u00xx, and the quotes.
constexpr std::size_t json_string_bound(std::size_t bytes) { return 2 + 6 * bytes; }

// Writes `text` as a JSON string at `out`, which has room for
// json_string_bound(text.size()) bytes, byte for byte as the JSON library's
// compact dump writes one: UTF-8 kept as it is, quote, backslash and the
// control characters escaped (the short escapes where JSON has them, else
// \u00xx in lowercase). The end of what it wrote, or null when `text` is
// not valid UTF-8, which the library refuses to write.
char* write_json_string(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII that needs no escape is copied at once:
    // names, addresses and keys are nearly all such runs. It is looked
    // through eight bytes at a time while it lasts that long.
    const std::size_t run = i;
    while (i + 8 <= text.size() && plain_json_word(text.data() + i)) i += 8;
    while (i < text.size() && kPlainJsonBytes[static_cast<unsigned char>(text[i])]) ++i;
    if (i > run) {
      std::memcpy(out, text.data() + run, i - run);
      out += i - run;
    }
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      if (!support::next_code_point(text, i)) return nullptr;
      std::memcpy(out, text.data() + start, i - start);
      out += i - start;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"':
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        break;
      case '\b':
        *out++ = 'b';
        break;
      case '\f':
        *out++ = 'f';
        break;
      case '\n':
        *out++ = 'n';
        break;
      case '\r':
        *out++ = 'r';
        break;
      case '\t':
        *out++ = 't';
        break;
      default:
        // Only the other control characters are left here.
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0xF];
    }
    ++i;
  }
  *out++ = '"';
  return out;
}

// An event whose fields are all text, integers, booleans or nulls, written
// directly: the same bytes as the library's dump of the sorted object
// below, without building the object. Nothing for an event with a field of
// another kind (a number with a fraction, nested JSON text), which goes the
// library's way. Events are recorded for every login and logout, so this
// allocates only the body: the members are sorted on the stack (the fixed
// ones are in order already, the fields are sorted and merged with them)
// and the text is written into a buffer with room for the worst case.
std::optional<std::expected<OperationStampPlaces, SerializeError>> serialize_plain_body(const OperationEvent& event,
                                                                                       std::string& body) {
  for (const auto& field : event.fields) {
    if (std::holds_alternative<double>(field.second) || std::holds_alternative<JsonText>(field.second)) {
      return std::nullopt;
    }
  }
  struct Member {
    std::string_view key;
    const OperationValue* value = nullptr;  // null: `text` (or null when no text)
    std::optional<std::string_view> text;
    bool redacted = false;
    // A fixed member: its key, and `text` when `plain_text`, are printable
    // ASCII that needs no escape, so they are copied as they are.
    bool plain_key = false;
    bool plain_text = false;
  };
  const std::string_view actor = event.actor ? std::string_view(*event.actor) : std::string_view();
  // The fixed members in byte order of their names.
  const std::array<Member, kFixedMembers.size()> fixed = {{
      {"actor", nullptr, event.actor ? std::optional<std::string_view>(actor) : std::nullopt, false, true, false},
      {"category", nullptr, category_word(event.category), false, true, true},
      {"id", nullptr, std::string_view(), false, true, true},
      {"level", nullptr, level_word(operation_level(event)), false, true, true},
      {"messageKey", nullptr, std::string_view(event.name), false, true, false},
      {"timestampUtc", nullptr, std::string_view(), false, true, true},
  }};
  constexpr std::size_t kInlineFields = 16;
  std::array<Member, kInlineFields> inline_fields;
  std::vector<Member> spilled;
  Member* fields = inline_fields.data();
  if (event.fields.size() > kInlineFields) {
    spilled.resize(event.fields.size());
    fields = spilled.data();
  }
  const std::size_t field_count = event.fields.size();
  for (std::size_t i = 0; i < field_count; ++i) {
    const auto& [key, value] = event.fields[i];
    fields[i] = Member{key, &value, std::nullopt, is_sensitive_key(key)};
  }
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  std::sort(fields, fields + field_count, by_key);
  for (std::size_t i = 1; i < field_count; ++i) {
    if (fields[i].key == fields[i - 1].key) return std::unexpected(SerializeError::DuplicateMember);
  }

  // The members in order, and the most bytes they can take.
  std::array<const Member*, kFixedMembers.size() + kInlineFields> inline_order;
  std::vector<const Member*> spilled_order;
  const Member** order = inline_order.data();
  if (field_count > kInlineFields) {
    spilled_order.resize(kFixedMembers.size() + field_count);
    order = spilled_order.data();
  }
  std::size_t count = 0;
  std::size_t bound = 2;  // the braces
  const auto add = [&](const Member& member) {
    order[count++] = &member;
    bound += json_string_bound(member.key.size()) + 2;  // the colon and a comma
    if (member.redacted) {
      bound += json_string_bound(kRedacted.size());
    } else if (member.value == nullptr) {
      bound += member.text ? json_string_bound(member.text->size()) : 4;
    } else if (const auto* text = std::get_if<std::string>(member.value)) {
      bound += json_string_bound(text->size());
    } else {
      bound += 24;  // null, a truth value or an integer
    }
  };
  std::size_t next_fixed = 0;
  for (std::size_t i = 0; i < field_count; ++i) {
    while (next_fixed < fixed.size() && fixed[next_fixed].key < fields[i].key) add(fixed[next_fixed++]);
    if (next_fixed < fixed.size() && fixed[next_fixed].key == fields[i].key) {
      return std::unexpected(SerializeError::DuplicateMember);
    }
    add(fields[i]);
  }
  while (next_fixed < fixed.size()) add(fixed[next_fixed++]);

  // Writes the body at `begin` (room for `bound` bytes); its size, or npos
  // for a text that is not valid UTF-8.
  OperationStampPlaces places;
  const auto write = [&](char* const begin) -> std::size_t {
    char* out = begin;
    *out++ = '{';
    for (std::size_t m = 0; m < count; ++m) {
      const Member& member = *order[m];
      if (m > 0) *out++ = ',';
      if (member.plain_key) {
        *out++ = '"';
        out = std::copy(member.key.begin(), member.key.end(), out);
        *out++ = '"';
      } else {
        out = write_json_string(out, member.key);
        if (out == nullptr) break;
      }
      *out++ = ':';
      // The stamp's values go inside the empty texts written for them.
      if (member.value == nullptr && member.key == "id") places.id = static_cast<std::size_t>(out - begin) + 1;
      if (member.value == nullptr && member.key == "timestampUtc") {
        places.timestamp = static_cast<std::size_t>(out - begin) + 1;
      }
      if (member.redacted) {
        out = write_json_string(out, kRedacted);
      } else if (member.value == nullptr) {
        if (member.text && member.plain_text) {
          *out++ = '"';
          out = std::copy(member.text->begin(), member.text->end(), out);
          *out++ = '"';
        } else if (member.text) {
          out = write_json_string(out, *member.text);
        } else {
          out = std::copy_n("null", 4, out);
        }
      } else if (const auto* text = std::get_if<std::string>(member.value)) {
        out = write_json_string(out, *text);
      } else if (const auto* flag = std::get_if<bool>(member.value)) {
        out = *flag ? std::copy_n("true", 4, out) : std::copy_n("false", 5, out);
      } else if (const auto* number = std::get_if<std::int64_t>(member.value)) {
        out = std::to_chars(out, out + 24, *number).ptr;
      } else if (const auto* unsigned_number = std::get_if<std::uint64_t>(member.value)) {
        out = std::to_chars(out, out + 24, *unsigned_number).ptr;
      } else {
        out = std::copy_n("null", 4, out);
      }
      if (out == nullptr) break;
    }
    if (out == nullptr) return std::string_view::npos;
    *out++ = '}';
    return static_cast<std::size_t>(out - begin);
  };
  // The bound is several times what an event takes: an event that fits in
  // the stack buffer is copied out at its own size, so that its text takes
  // no more memory (and no larger allocation) than it needs.
  constexpr std::size_t kStackBytes = 2048;
  std::size_t written = std::string_view::npos;
  if (bound <= kStackBytes) {
    char buffer[kStackBytes];
    written = write(buffer);
    if (written != std::string_view::npos) body.assign(buffer, written);
  } else {
    body.resize_and_overwrite(bound, [&](char* const begin, std::size_t) -> std::size_t {
      written = write(begin);
      return written == std::string_view::npos ? 0 : written;
    });
  }
  if (written == std::string_view::npos) return std::unexpected(SerializeError::InvalidValue);
  return places;
}

// The library's way, for an event with a field of another kind.
std::expected<std::string, SerializeError> serialize_library_body(const OperationEvent& event) {
  // nlohmann's default object is a std::map: members come out sorted by byte.
  nlohmann::json object = nlohmann::json::object();
  object["id"] = "";
  object["timestampUtc"] = "";
  object["level"] = std::string(level_word(operation_level(event)));
  object["category"] = std::string(category_word(event.category));
  object["messageKey"] = event.name;
  object["actor"] = event.actor ? nlohmann::json(*event.actor) : nlohmann::json(nullptr);
  for (const auto& [key, value] : event.fields) {
    for (auto fixed : kFixedMembers) {
      if (key == fixed) return std::unexpected(SerializeError::DuplicateMember);
    }
    if (object.contains(key)) return std::unexpected(SerializeError::DuplicateMember);
    auto json = to_json(value);
    if (!json) return std::unexpected(json.error());
    object[key] = redact_json_value(*json, is_sensitive_key(key));
  }
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not valid UTF-8.
    return std::unexpected(SerializeError::InvalidValue);
  }
}

}  // namespace

std::expected<OperationStampPlaces, SerializeError> serialize_stampable_operation_body_into(const OperationEvent& event,
                                                                                          std::string& body) {
  if (auto plain = serialize_plain_body(event, body)) return *plain;
  auto library = serialize_library_body(event);
  if (!library) return std::unexpected(library.error());
  body = std::move(*library);
  return find_operation_stamp_places(body);
}

OperationStampPlaces find_operation_stamp_places(std::string_view body) {
  // Inside a JSON string every quote is escaped, so `"name":"` is found only
  // where a member of that name starts; both members are fixed ones, and the
  // id comes first in byte order. An id's digits put into the body cannot
  // make or break a time member's opening, so both places are found in the
  // body as it is.
  auto place = [body](std::string_view opening) {
    const auto at = body.find(opening);
    return at == std::string_view::npos ? at : at + opening.size();
  };
  return OperationStampPlaces{place("\"id\":\""), place("\"timestampUtc\":\"")};
}

void write_stamped_operation_body(std::string& out, std::string_view body, OperationStampPlaces places,
                                  std::uint64_t epoch, std::uint64_t sequence, std::int64_t timestamp_ms) {
  out.clear();
  // "epoch:sequence", each at most 20 digits.
  char id[48];
  char* colon = std::to_chars(id, id + 20, epoch).ptr;
  colon[0] = ':';
  char* end = std::to_chars(colon + 1, colon + 21, sequence).ptr;
  // The time's text up to its milliseconds is made once per second on each
  // recording thread: events come many to a second, and only the
  // milliseconds differ among them.
  struct SecondText {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string text;  // "YYYY-MM-DDTHH:MM:SS"
  };
  thread_local SecondText cached;
  const std::int64_t millis = ((timestamp_ms % 1000) + 1000) % 1000;
  const std::int64_t second = timestamp_ms / 1000 - (timestamp_ms % 1000 < 0 ? 1 : 0);
  if (cached.second != second) {
    std::string whole = support::format_rfc3339_utc_millis(support::from_unix_millis(timestamp_ms));
    whole.resize(whole.size() - 5);  // without ".mmmZ"
    cached = SecondText{second, std::move(whole)};
  }
  char time_text[48];
  const std::size_t second_bytes = std::min(cached.text.size(), sizeof time_text - 5);
  std::memcpy(time_text, cached.text.data(), second_bytes);
  char* time_end = time_text + second_bytes;
  *time_end++ = '.';
  *time_end++ = static_cast<char>('0' + millis / 100);
  *time_end++ = static_cast<char>('0' + millis / 10 % 10);
  *time_end++ = static_cast<char>('0' + millis % 10);
  *time_end++ = 'Z';
  const std::string_view time(time_text, static_cast<std::size_t>(time_end - time_text));
  struct Insert {
    std::size_t at;
    std::string_view value;
  };
  std::array<Insert, 2> inserts{Insert{places.id, std::string_view(id, static_cast<std::size_t>(end - id))},
                                Insert{places.timestamp, time}};
  if (inserts[1].at < inserts[0].at) std::swap(inserts[0], inserts[1]);
  std::size_t from = 0;
  for (const Insert& insert : inserts) {
    if (insert.at == std::string_view::npos) continue;
    out.append(body.substr(from, insert.at - from)).append(insert.value);
    from = insert.at;
  }
  out.append(body.substr(from));
}

}  // namespace brellix::observability
