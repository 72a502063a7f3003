// Start-up's command side: the lists and figures the commands read first,
// the command runtime and both executors, the linked share queries, the
// server links and the lifecycle task, and the guild's command side
// completed over them.
// Internal to bootstrap; runs on the server task during start-up.
#pragma once

#include <memory>

#include "bootstrap/open_nap_service.h"
#include "runtime/select.h"

namespace brellix::bootstrap {

// The lists that restrict names, passwords and shared file names, then the
// command runtime, the executors and the lifecycle task.
// kept alive by: start_open_nap_service, which holds the inputs and awaits this call
runtime::Awaitable<void> start_command_side(std::shared_ptr<OpenNapService::State> state, const ServiceInputs& inputs);

}  // namespace brellix::bootstrap
