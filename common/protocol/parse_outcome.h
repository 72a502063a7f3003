// The answer of a typed message parser: the message is of another type (the
// caller tries its next parser), its payload breaks the message's rules, or
// the typed value. Parsers never fail in any other way and never log.
//
//   ParseOutcome<Topic> parse_topic(const Message& m) {
//     if (m.message_type != 410) return OtherType{};
//     ...
//     if (bad) return Malformed{};
//     return Topic{...};
//   }
//
// A plain value type; thread safety is that of T.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace brellix::protocol {

struct OtherType {
  friend bool operator==(OtherType, OtherType) = default;
};
struct Malformed {
  friend bool operator==(Malformed, Malformed) = default;
};

enum class ParseStatus : std::uint8_t { OtherType, Malformed, Parsed };

template <typename T>
class ParseOutcome {
 public:
  ParseOutcome(OtherType) : status_(ParseStatus::OtherType) {}
  ParseOutcome(Malformed) : status_(ParseStatus::Malformed) {}
  ParseOutcome(T value) : status_(ParseStatus::Parsed), value_(std::move(value)) {}

  ParseStatus status() const { return status_; }
  bool is_other_type() const { return status_ == ParseStatus::OtherType; }
  bool is_malformed() const { return status_ == ParseStatus::Malformed; }
  bool is_parsed() const { return status_ == ParseStatus::Parsed; }
  explicit operator bool() const { return is_parsed(); }

  // Only when parsed.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  ParseStatus status_;
  std::optional<T> value_;
};

}  // namespace brellix::protocol
