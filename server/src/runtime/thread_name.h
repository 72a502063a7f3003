// Names the calling thread "brellix-" + role, so that a long-lived writer or
// worker is recognisable in a debugger or `top -H`. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brellix::runtime {

// The full thread name for a role: "brellix-" + role. Linux keeps at most 15
// bytes of a thread name; the kernel name is cut there, this text is not.
std::string thread_name_for(std::string_view role);

// Names the calling thread; a name the system refuses is ignored.
void set_current_thread_name(std::string_view role);

}  // namespace brellix::runtime
