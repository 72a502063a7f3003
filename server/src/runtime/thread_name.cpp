#include "runtime/thread_name.h"

#include <pthread.h>

namespace brellix::runtime {

std::string thread_name_for(std::string_view role) {
  std::string name = "brellix-";
  name.append(role);
  return name;
}

void set_current_thread_name(std::string_view role) {
  std::string name = thread_name_for(role);
  if (name.size() > 15) name.resize(15);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace brellix::runtime
