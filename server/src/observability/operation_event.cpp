#include "observability/operation_event.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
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

// How the body of one kind of event is written: what is the same for every
// event of one name, category and list of field names (the members' order,
// every key, the fixed members but the actor and the level, the redacted
// values) kept as one text, with the places between its runs where an
// event's own values go.
// A server records few kinds of event many times over (three for every
// login and logout), so each recording thread keeps the layouts of the kinds
// it met last and writes an event of a known kind without sorting, sizing or
// escaping its names again.
struct BodyLayout {
  enum class Slot : std::uint8_t { Actor, Level, Field, IdPlace, TimePlace, End };
  struct Piece {
    std::uint32_t literal_end = 0;  // the literal text before the slot ends here
    Slot slot = Slot::End;
    std::uint32_t field = 0;  // for Field: the index in the event's fields
  };
  std::string name;
  OperationCategory category = OperationCategory::System;
  std::vector<std::string> keys;  // the fields' names in the event's order
  std::string literal;
  std::vector<Piece> pieces;  // the last one is End

  bool fits(const OperationEvent& event) const {
    if (category != event.category || keys.size() != event.fields.size() || name != event.name) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != event.fields[i].first) return false;
    }
    return true;
  }
};

// The layout of the event's kind: its members in ascending byte order of
// their names (the fixed ones are in order already, the fields are sorted
// and merged with them). Refuses a name given twice and a name or key that
// is not valid UTF-8.
std::expected<BodyLayout, SerializeError> make_body_layout(const OperationEvent& event) {
  enum class Kind : std::uint8_t { Actor, Category, Id, Level, MessageKey, Timestamp, Field };
  struct Member {
    std::string_view key;
    Kind kind = Kind::Field;
    std::uint32_t field = 0;
  };
  // The fixed members in byte order of their names.
  constexpr std::array<Member, kFixedMembers.size()> kFixed = {{
      {"actor", Kind::Actor},
      {"category", Kind::Category},
      {"id", Kind::Id},
      {"level", Kind::Level},
      {"messageKey", Kind::MessageKey},
      {"timestampUtc", Kind::Timestamp},
  }};
  std::vector<Member> fields;
  fields.reserve(event.fields.size());
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    fields.push_back(Member{event.fields[i].first, Kind::Field, static_cast<std::uint32_t>(i)});
  }
  std::sort(fields.begin(), fields.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].key == fields[i - 1].key) return std::unexpected(SerializeError::DuplicateMember);
  }
  std::vector<Member> order;
  order.reserve(kFixed.size() + fields.size());
  std::size_t next_fixed = 0;
  for (const Member& field : fields) {
    while (next_fixed < kFixed.size() && kFixed[next_fixed].key < field.key) order.push_back(kFixed[next_fixed++]);
    if (next_fixed < kFixed.size() && kFixed[next_fixed].key == field.key) {
      return std::unexpected(SerializeError::DuplicateMember);
    }
    order.push_back(field);
  }
  while (next_fixed < kFixed.size()) order.push_back(kFixed[next_fixed++]);

  BodyLayout layout;
  layout.name = event.name;
  layout.category = event.category;
  layout.keys.reserve(event.fields.size());
  for (const auto& field : event.fields) layout.keys.push_back(field.first);
  std::string& literal = layout.literal;
  const auto append_json_string = [&literal](std::string_view text) {
    const std::size_t at = literal.size();
    literal.resize(at + json_string_bound(text.size()));
    char* const end = write_json_string(literal.data() + at, text);
    if (end == nullptr) return false;
    literal.resize(static_cast<std::size_t>(end - literal.data()));
    return true;
  };
  const auto slot = [&layout](BodyLayout::Slot kind, std::uint32_t field = 0) {
    layout.pieces.push_back(BodyLayout::Piece{static_cast<std::uint32_t>(layout.literal.size()), kind, field});
  };
  literal.push_back('{');
  for (std::size_t m = 0; m < order.size(); ++m) {
    const Member& member = order[m];
    if (m > 0) literal.push_back(',');
    if (!append_json_string(member.key)) return std::unexpected(SerializeError::InvalidValue);
    literal.push_back(':');
    switch (member.kind) {
      case Kind::Actor:
        slot(BodyLayout::Slot::Actor);
        break;
      case Kind::Category:
        append_json_string(category_word(event.category));
        break;
      case Kind::Id:
        // The stamp's values go inside the empty texts written for them.
        literal.push_back('"');
        slot(BodyLayout::Slot::IdPlace);
        literal.push_back('"');
        break;
      case Kind::Level:
        // Read per event: some kinds take their level from their values.
        slot(BodyLayout::Slot::Level);
        break;
      case Kind::MessageKey:
        if (!append_json_string(event.name)) return std::unexpected(SerializeError::InvalidValue);
        break;
      case Kind::Timestamp:
        literal.push_back('"');
        slot(BodyLayout::Slot::TimePlace);
        literal.push_back('"');
        break;
      case Kind::Field:
        if (is_sensitive_key(member.key)) {
          append_json_string(kRedacted);
        } else {
          slot(BodyLayout::Slot::Field, member.field);
        }
        break;
    }
  }
  literal.push_back('}');
  slot(BodyLayout::Slot::End);
  return layout;
}

// The layouts this thread wrote events with last: a few kinds, replaced in
// turn when a new kind comes.
class BodyLayoutCache {
 public:
  std::expected<const BodyLayout*, SerializeError> find_or_make(const OperationEvent& event) {
    for (std::size_t i = 0; i < filled_; ++i) {
      if (layouts_[i].fits(event)) return &layouts_[i];
    }
    auto made = make_body_layout(event);
    if (!made) return std::unexpected(made.error());
    const std::size_t at = filled_ < layouts_.size() ? filled_++ : std::exchange(next_, (next_ + 1) % layouts_.size());
    layouts_[at] = std::move(*made);
    return &layouts_[at];
  }

 private:
  std::array<BodyLayout, 8> layouts_;
  std::size_t filled_ = 0;
  std::size_t next_ = 0;  // the one replaced next once all are filled
};

// An event whose fields are all text, integers, booleans or nulls, written
// directly from its kind's layout: the same bytes as the library's dump of
// the sorted object below, without building the object. Nothing for an
// event with a field of another kind (a number with a fraction, nested JSON
// text), which goes the library's way. Events are recorded for every login
// and logout, so this allocates nothing for a kind met before but the
// body's room: the text is written into a buffer with room for the worst
// case.
std::optional<std::expected<OperationStampPlaces, SerializeError>> serialize_plain_body(const OperationEvent& event,
                                                                                       std::string& body) {
  for (const auto& field : event.fields) {
    if (std::holds_alternative<double>(field.second) || std::holds_alternative<JsonText>(field.second)) {
      return std::nullopt;
    }
  }
  thread_local BodyLayoutCache layouts;
  const auto found = layouts.find_or_make(event);
  if (!found) return std::unexpected(found.error());
  const BodyLayout& layout = **found;

  using Slot = BodyLayout::Slot;
  const auto field_value = [&event](const BodyLayout::Piece& piece) -> const OperationValue& {
    return event.fields[piece.field].second;
  };
  // The most bytes the body can take.
  std::size_t bound = layout.literal.size();
  for (const BodyLayout::Piece& piece : layout.pieces) {
    switch (piece.slot) {
      case Slot::Actor:
        bound += event.actor ? json_string_bound(event.actor->size()) : 4;
        break;
      case Slot::Level:
        bound += 9;  // "warning"
        break;
      case Slot::Field:
        if (const auto* text = std::get_if<std::string>(&field_value(piece))) {
          bound += json_string_bound(text->size());
        } else {
          bound += 24;  // null, a truth value or an integer
        }
        break;
      case Slot::IdPlace:
      case Slot::TimePlace:
      case Slot::End:
        break;
    }
  }

  // Writes the body at `begin` (room for `bound` bytes); its size, or npos
  // for a text that is not valid UTF-8.
  OperationStampPlaces places;
  const auto write = [&](char* const begin) -> std::size_t {
    char* out = begin;
    std::size_t from = 0;
    for (const BodyLayout::Piece& piece : layout.pieces) {
      std::memcpy(out, layout.literal.data() + from, piece.literal_end - from);
      out += piece.literal_end - from;
      from = piece.literal_end;
      switch (piece.slot) {
        case Slot::Actor:
          if (event.actor) {
            out = write_json_string(out, *event.actor);
          } else {
            out = std::copy_n("null", 4, out);
          }
          break;
        case Slot::Level: {
          const std::string_view level = level_word(operation_level(event));
          *out++ = '"';
          out = std::copy(level.begin(), level.end(), out);
          *out++ = '"';
          break;
        }
        case Slot::Field: {
          const OperationValue& value = field_value(piece);
          if (const auto* text = std::get_if<std::string>(&value)) {
            out = write_json_string(out, *text);
          } else if (const auto* flag = std::get_if<bool>(&value)) {
            out = *flag ? std::copy_n("true", 4, out) : std::copy_n("false", 5, out);
          } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out = std::to_chars(out, out + 24, *number).ptr;
          } else if (const auto* unsigned_number = std::get_if<std::uint64_t>(&value)) {
            out = std::to_chars(out, out + 24, *unsigned_number).ptr;
          } else {
            out = std::copy_n("null", 4, out);
          }
          break;
        }
        case Slot::IdPlace:
          places.id = static_cast<std::size_t>(out - begin);
          break;
        case Slot::TimePlace:
          places.timestamp = static_cast<std::size_t>(out - begin);
          break;
        case Slot::End:
          break;
      }
      if (out == nullptr) return std::string_view::npos;
    }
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
  // Each recording thread keeps the texts that change seldom: the epoch's
  // digits and the colon (one epoch a run), and the time up to its
  // milliseconds (once a second; events come many to a second, and only the
  // milliseconds differ among them).
  struct KeptTexts {
    std::uint64_t epoch = 0;
    bool has_epoch = false;
    std::size_t epoch_bytes = 0;
    char epoch_text[24];  // "epoch:", at most 20 digits and the colon
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::size_t second_bytes = 0;
    char second_text[40];  // "YYYY-MM-DDTHH:MM:SS"
  };
  thread_local KeptTexts kept;
  if (!kept.has_epoch || kept.epoch != epoch) {
    char* colon = std::to_chars(kept.epoch_text, kept.epoch_text + 20, epoch).ptr;
    *colon = ':';
    kept.epoch_bytes = static_cast<std::size_t>(colon + 1 - kept.epoch_text);
    kept.epoch = epoch;
    kept.has_epoch = true;
  }
  const std::int64_t millis = ((timestamp_ms % 1000) + 1000) % 1000;
  const std::int64_t second = timestamp_ms / 1000 - (timestamp_ms % 1000 < 0 ? 1 : 0);
  if (kept.second != second) {
    std::string whole = support::format_rfc3339_utc_millis(support::from_unix_millis(timestamp_ms));
    whole.resize(whole.size() - 5);  // without ".mmmZ"
    kept.second_bytes = std::min(whole.size(), sizeof kept.second_text);
    std::memcpy(kept.second_text, whole.data(), kept.second_bytes);
    kept.second = second;
  }
  // "epoch:sequence".
  char id[48];
  std::memcpy(id, kept.epoch_text, kept.epoch_bytes);
  char* const id_end = std::to_chars(id + kept.epoch_bytes, id + kept.epoch_bytes + 20, sequence).ptr;
  char time_text[48];
  std::memcpy(time_text, kept.second_text, kept.second_bytes);
  char* time_end = time_text + kept.second_bytes;
  *time_end++ = '.';
  *time_end++ = static_cast<char>('0' + millis / 100);
  *time_end++ = static_cast<char>('0' + millis / 10 % 10);
  *time_end++ = static_cast<char>('0' + millis % 10);
  *time_end++ = 'Z';
  struct Insert {
    std::size_t at;
    std::string_view value;
  };
  std::array<Insert, 2> inserts{
      Insert{places.id, std::string_view(id, static_cast<std::size_t>(id_end - id))},
      Insert{places.timestamp, std::string_view(time_text, static_cast<std::size_t>(time_end - time_text))}};
  if (inserts[1].at < inserts[0].at) std::swap(inserts[0], inserts[1]);
  std::size_t size = body.size();
  for (const Insert& insert : inserts) {
    if (insert.at != std::string_view::npos) size += insert.value.size();
  }
  // One pass into the text's room (reserved beforehand by the caller).
  out.resize_and_overwrite(size, [&](char* const begin, std::size_t) {
    char* to = begin;
    std::size_t from = 0;
    for (const Insert& insert : inserts) {
      if (insert.at == std::string_view::npos) continue;
      std::memcpy(to, body.data() + from, insert.at - from);
      to += insert.at - from;
      std::memcpy(to, insert.value.data(), insert.value.size());
      to += insert.value.size();
      from = insert.at;
    }
    std::memcpy(to, body.data() + from, body.size() - from);
    return size;
  });
}

}  // namespace brellix::observability
