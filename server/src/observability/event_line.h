// Event lines of the server: every "BRELLIX_..." and "OPENNAP_..." line goes
// to standard error through here, one write per line, from any thread, and
// never fails or waits towards the caller. Once the standard-error tee is
// installed, the lines that begin with "BRELLIX_" reach the diagnostic log
// from there (see diagnostic_log.h).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "support/event_line.h"

namespace brellix::observability {

using support::EventField;
using support::write_event;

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
