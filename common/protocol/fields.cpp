#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

constexpr char kQuote = '"';
constexpr char kSpace = ' ';

// The field machine shared by `split_fields` and `locate_field`. It reports
// each completed field to `on_field(range, how)`; returning true stops it.
enum class Completion : std::uint8_t { Separator, QuoteAtEnd, QuoteBeforeSpace };

struct FieldScan {
  std::size_t start = 0;
  bool at_field_start = true;
  bool in_quotes = false;
};

template <typename OnField>
FieldScan scan_fields(std::string_view payload, OnField&& on_field) {
  FieldScan s;
  const std::size_t n = payload.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = payload[i];
    if (c == kQuote && s.in_quotes) {
      const bool last = i + 1 == n;
      if (last || payload[i + 1] == kSpace) {
        if (on_field(FieldRange{s.start, i},
                     last ? Completion::QuoteAtEnd : Completion::QuoteBeforeSpace)) {
          return s;
        }
        s.start = i + 2;
        s.at_field_start = true;
        s.in_quotes = false;
        i += 2;
        continue;
      }
      s.at_field_start = false;
    } else if (c == kQuote && s.at_field_start) {
      s.start = i + 1;
      s.in_quotes = true;
    } else if (c == kSpace && !s.at_field_start && !s.in_quotes) {
      if (on_field(FieldRange{s.start, i}, Completion::Separator)) return s;
      s.start = i + 1;
      s.at_field_start = true;
    } else {
      s.at_field_start = false;
    }
    ++i;
  }
  // Clamp: after a closing quote that ends the payload, start lies past it.
  if (s.start > n) s.start = n;
  return s;
}

}  // namespace

FieldList split_fields(std::string_view payload) {
  FieldList fields;
  const FieldScan end = scan_fields(payload, [&](FieldRange range, Completion) {
    fields.push_back(range);
    return false;
  });
  if (end.at_field_start) {
    // A payload that ends with an opening quote has an empty last field; a
    // trailing separator has none.
    if (end.in_quotes) fields.push_back(FieldRange{end.start, end.start});
  } else {
    // The open field runs to the end. A quoted field that never closes keeps
    // all of its bytes.
    fields.push_back(FieldRange{end.start, payload.size()});
  }
  return fields;
}

std::optional<FieldRange> first_field(std::string_view payload) {
  std::optional<FieldRange> first;
  const FieldScan end = scan_fields(payload, [&](FieldRange range, Completion) {
    first = range;
    return true;
  });
  if (first) return first;
  // As split_fields ends its list: an opening quote at the end is an empty
  // field, a field still open runs to the end.
  if (end.at_field_start) {
    if (end.in_quotes) return FieldRange{end.start, end.start};
    return std::nullopt;
  }
  return FieldRange{end.start, payload.size()};
}

std::optional<FieldRange> locate_field(std::string_view payload, std::size_t k) {
  if (payload.empty()) return std::nullopt;
  const std::size_t n = payload.size();
  std::size_t completed = 0;
  std::optional<FieldRange> found;
  const FieldScan end = scan_fields(payload, [&](FieldRange range, Completion how) {
    if (completed++ != k) return false;
    switch (how) {
      case Completion::Separator:
        found = FieldRange{range.start, n};
        break;
      case Completion::QuoteAtEnd:
        found = FieldRange{range.start, n - 1};
        break;
      case Completion::QuoteBeforeSpace:
        found = FieldRange{range.start - 1, n};  // from the opening quote on
        break;
    }
    return true;
  });
  if (found) return found;
  if (completed == k && !end.at_field_start) return FieldRange{end.start, n};
  return std::nullopt;
}

bool is_field_whitespace(std::uint8_t byte) {
  return byte == 0x20 || byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D;
}

namespace {

// Calls `on_word` with each maximal run of non-whitespace bytes until it
// returns false.
template <typename OnWord>
void for_each_word(std::string_view bytes, OnWord&& on_word) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    while (i < n && is_field_whitespace(static_cast<std::uint8_t>(bytes[i]))) ++i;
    if (i == n) return;
    const std::size_t start = i;
    while (i < n && !is_field_whitespace(static_cast<std::uint8_t>(bytes[i]))) ++i;
    if (!on_word(bytes.substr(start, i - start))) return;
  }
}

}  // namespace

std::vector<std::string> split_words(std::string_view bytes) {
  std::vector<std::string> words;
  for_each_word(bytes, [&](std::string_view word) {
    words.emplace_back(word);
    return true;
  });
  return words;
}

std::vector<std::string_view> first_words(std::string_view bytes, std::size_t n) {
  std::vector<std::string_view> words;
  if (n == 0) return words;
  for_each_word(bytes, [&](std::string_view word) {
    words.push_back(word);
    return words.size() < n;
  });
  return words;
}

ParseOutcome<WordAndRest> parse_word_and_rest(const Message& message,
                                              std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  const std::string_view payload = message.payload.view();
  const auto is_ws = [&](std::size_t i) {
    return is_field_whitespace(static_cast<std::uint8_t>(payload[i]));
  };
  const std::size_t n = payload.size();
  std::size_t i = 0;
  while (i < n && is_ws(i)) ++i;
  if (i == n) return Malformed{};
  const std::size_t word_start = i;
  while (i < n && !is_ws(i)) ++i;
  const std::string_view word = payload.substr(word_start, i - word_start);
  while (i < n && is_ws(i)) ++i;
  std::string_view rest = payload.substr(i);
  if (rest.size() >= 2 && rest.front() == kQuote && rest.back() == kQuote &&
      rest.substr(1, rest.size() - 2).find(kQuote) == std::string_view::npos) {
    rest = rest.substr(1, rest.size() - 2);
  }
  return WordAndRest{SharedBytes::copy_of(word), SharedBytes::copy_of(rest)};
}

ParseOutcome<TargetAndQuotedText> parse_target_and_quoted_text(const Message& message,
                                                               std::uint16_t expected_type,
                                                               bool text_may_be_empty) {
  if (message.message_type != expected_type) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return Malformed{};
  if (!text_may_be_empty && (fields[0].empty() || fields.size() < 2)) return Malformed{};
  std::string_view text;
  if (fields.size() == 2) {
    text = fields[1].in(payload);
  } else if (fields.size() >= 3) {
    if (const auto rest = locate_field(payload, 1)) text = rest->in(payload);
  }
  if (!text_may_be_empty && text.empty()) return Malformed{};
  ByteBuffer quoted(text.size() + 2);
  put_quoted_field(quoted, text);
  return TargetAndQuotedText{fields[0].in(message.payload), quoted.freeze()};
}

void put_field(ByteBuffer& out, std::string_view text) {
  out.append(text);
  out.push_back(static_cast<std::uint8_t>(kSpace));
}

void put_quoted_field(ByteBuffer& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(kQuote));
  out.append(text);
  out.push_back(static_cast<std::uint8_t>(kQuote));
}

void put_quoted_field_with_space(ByteBuffer& out, std::string_view text) {
  put_quoted_field(out, text);
  out.push_back(static_cast<std::uint8_t>(kSpace));
}

}  // namespace brellix::protocol
