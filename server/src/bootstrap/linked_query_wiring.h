// The linked share query service of one run, built over the command side:
// searches and browses that linked servers ask for start the local query
// task through the share query gate (as a linked requester: no points, no
// rate limit, no notices), the maintenance pause and the remote search
// switch are read from the live settings, and the link slot is the one
// transfer brokering uses, so the link service installed there later
// reaches both. Until a link service is installed every search and browse
// stays local.
// The lifecycle adapter ends a departing session's linked search.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "bootstrap/command_wiring.h"
#include "brokering/brokering_context.h"
#include "runtime/clock.h"

namespace brellix::brokering {
class LinkedSearchSlot;
class LinkedShareQueryService;
}
namespace brellix::handlers {
class ShareSearchHook;
}
namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::bootstrap {

struct LinkedQueryInputs {
  // Shares its link slot with the transfer arms' context.
  brokering::BrokeringContext context;
  const CommandWiring* commands = nullptr;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
};

// Starts the service (its dispatch task runs on `executor`) and puts it in
// the slot of the gate's starter, so local users' searches reach the links
// from then on; the slot holds it weakly. The local query starter is held
// weakly too: once the command side has stopped, a linked server's request
// gets its end only.
std::shared_ptr<brokering::LinkedShareQueryService> start_linked_share_queries(LinkedQueryInputs inputs);

// The share step's hook: a local user's browse of a user who is not online
// here goes, through the service in the slot, over the link that owns a
// linked server's user (its answers and end come back as relayed frames)
// or to the guild peer that shows the user (its answers and end come back
// as the browse's reply). Every other search and browse, and a browse that
// could not be sent on, is left to the query gate.
std::shared_ptr<handlers::ShareSearchHook> make_remote_browse_hook(std::shared_ptr<brokering::LinkedSearchSlot> slot);

}  // namespace brellix::bootstrap
