// Operation events: one JSON object per recorded user activity, link,
// administrative action or system event, written to operations.jsonl, the
// per-run operation store and the live feed. This header holds the event as
// callers build it, its category and level, and its serialised form.
// Values only; safe to move across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brellix::observability {

enum class OperationCategory : std::uint8_t {
  Login,
  Logout,
  Search,
  Browse,
  Transfer,
  Link,
  Local2Global,
  Guild,
  Admin,
  System,
  Audit,
};
inline constexpr std::size_t kOperationCategoryCount = 11;

// "login", "logout", ..., "local2global", ..., "audit".
std::string_view category_word(OperationCategory category);

enum class OperationLevel : std::uint8_t { Info, Warning, Error };

// "info", "warning", "error".
std::string_view level_word(OperationLevel level);

// A member value that is itself JSON text (a nested object such as the
// `display` record or audit details); parsed when the event is serialised.
struct JsonText {
  std::string text;
};

using OperationValue =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonText>;

struct OperationEvent {
  std::string name;  // written as messageKey, e.g. "guild.failed"
  OperationCategory category = OperationCategory::System;
  std::optional<std::string> actor;  // null when nobody acted
  // The event's own members, in the order added; the names must differ from
  // the fixed members (id, timestampUtc, level, category, messageKey, actor).
  std::vector<std::pair<std::string, OperationValue>> fields;

  OperationEvent& with(std::string key, OperationValue value) {
    fields.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // The value of a field of text, if it has one.
  const std::string* text_field(std::string_view key) const;
};

// audit.recorded: error for outcome "failure", warning for "rejected";
// system.admin_certificate: error with its error mark; the UPnP address
// event, refusals and failures: warning; failed storage, checkpoint and
// backup, and a lost write-ahead log: error; everything else info.
OperationLevel operation_level(const OperationEvent& event);

enum class SerializeError : std::uint8_t { DuplicateMember, InvalidValue };

// The event as compact JSON whose members stand in ascending byte order of
// their names: the fixed members, then the fields with sensitive values
// redacted. `id` is "epoch:sequence"; `timestampUtc` the UTC time with
// milliseconds. Made in two steps, so that the costly first runs before the
// event has its place in the log: the body, with `id` and `timestampUtc`
// empty, then the stamp placed into them
// (serialize_stampable_operation_body_into below).

// The stamp's two steps apart, for the log's lock: where the id and the time
// go in a body is found before the lock is taken; under it the stamped text
// is only written, into a buffer reserved (body size + kOperationStampBytes)
// beforehand.
struct OperationStampPlaces {
  std::size_t id = std::string_view::npos;         // offset of the id's value
  std::size_t timestamp = std::string_view::npos;  // offset of the time's value
  friend bool operator==(const OperationStampPlaces&, const OperationStampPlaces&) = default;
};
inline constexpr std::size_t kOperationStampBytes = 72;  // the longest id and time together
OperationStampPlaces find_operation_stamp_places(std::string_view body);
// The body written into `body` (its earlier content replaced, its room
// reused, so a caller keeps one buffer for many events), with its stamp's
// places: noted as the body is written, searched for in a body the JSON
// library wrote.
std::expected<OperationStampPlaces, SerializeError> serialize_stampable_operation_body_into(const OperationEvent& event,
                                                                                          std::string& body);
void write_stamped_operation_body(std::string& out, std::string_view body, OperationStampPlaces places,
                                  std::uint64_t epoch, std::uint64_t sequence, std::int64_t timestamp_ms);

}  // namespace brellix::observability
