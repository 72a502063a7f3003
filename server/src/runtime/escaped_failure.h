// What escaped a task, as the text that reports it. Cancellation (an
// operation aborted: the task's set was dropped) is how a task ends, not a
// fault, and has no text: the caller lets it go on up. Safe from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace brellix::runtime {

// The exception's own text, "unknown exception" for one that is not a
// std::exception; none for a cancellation.
std::optional<std::string> escaped_failure(std::exception_ptr error);

}  // namespace brellix::runtime
