// Event lines of the registry, the egress and the login checks: one
// formatted line on standard error (and from there the diagnostic log),
// never failing or waiting towards the caller.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "support/event_line.h"

namespace brellix::registry {

template <typename... Args>
void write_event_line_formatted(fmt::format_string<Args...> format, Args&&... args) {
  try {
    support::write_event_line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

}  // namespace brellix::registry
