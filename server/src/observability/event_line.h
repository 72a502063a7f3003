// Event lines of the server: every "BRELLIX_..." and "OPENNAP_..." line goes
// to standard error through here, one write per line, from any thread, and
// never fails or waits towards the caller. Once the standard-error tee is
// installed, the lines that begin with "BRELLIX_" reach the diagnostic log
// from there (see diagnostic_log.h).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "support/event_line.h"

namespace brellix::observability {

// Text that a client (or a linked server for its users) chose: user names,
// client version strings, channel names, reasons, message texts. In an event
// line it takes at most `kClientTextBytes` bytes, cut on a UTF-8 character
// boundary and followed by `kClientTextCut` when it was longer, so that no
// client can make the server write long lines. Every such value of an event
// line goes through `client_text`:
//   write_event_line("BRELLIX_X user={} reason={}", client_text(name), client_text(reason));
inline constexpr std::size_t kClientTextBytes = 256;
inline constexpr std::string_view kClientTextCut = "...(cut)";

struct ClientText {
  std::string_view text;
};

// The wrapper keeps a view: use it within the expression that writes the line.
inline ClientText client_text(std::string_view text) { return ClientText{text}; }

// The part of the text that an event line keeps (the whole text when it fits).
constexpr std::string_view client_text_head(std::string_view text) {
  if (text.size() <= kClientTextBytes) return text;
  std::size_t end = kClientTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Appends the text as an event line shows it, for lines built without fmt:
// its head, with every control byte written as \xNN so that a client's line
// feed can never end the line and start one of its own. The runs between
// control bytes (nearly always the whole text) go in with one append each.
inline void append_bounded_client_text(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::string_view head = client_text_head(text);
  std::size_t run = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte >= 0x20 && byte != 0x7f) continue;
    out.append(head.substr(run, i - run));
    const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0f]};
    out.append(escaped, sizeof escaped);
    run = i + 1;
  }
  out.append(head.substr(run));
  if (head.size() < text.size()) out.append(kClientTextCut);
}

// The same as a string of its own.
inline std::string bounded_client_text(std::string_view text) {
  std::string shown;
  append_bounded_client_text(shown, text);
  return shown;
}

// Writes a line; a line feed is appended when missing.
inline void write_event_line(std::string_view line) { support::write_event_line(line); }

// A compact template and its arguments; a template that fails to format
// writes nothing.
template <typename... Args>
  requires(sizeof...(Args) > 0)
void write_event_line(fmt::format_string<Args...> format, Args&&... args) {
  try {
    support::write_event_line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Formatting or allocation failed: the line is lost, the caller is not.
  }
}

// The same operation under the name some callers use.
inline void print_event_line(std::string_view line) { support::write_event_line(line); }

}  // namespace brellix::observability

template <>
struct fmt::formatter<brellix::observability::ClientText> : fmt::formatter<std::string_view> {
  auto format(const brellix::observability::ClientText& value, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(brellix::observability::bounded_client_text(value.text), context);
  }
};
