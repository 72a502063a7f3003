// The linked share query service of one run, built over the command side:
// searches and browses that linked servers ask for start the local query
// task through the share query gate (as a linked requester: no points, no
// rate limit, no notices), the maintenance pause and the remote search
// switch are read from the live settings, and the links are those of the
// brokering context it is given, a copy of transfer brokering's. Without a
// link side every search and browse stays local.
// The lifecycle adapter ends a departing session's linked search.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "bootstrap/command_wiring.h"
#include "features/command/brokering_context.h"
#include "runtime/clock.h"

namespace brellix::features {
class LinkedShareQueryService;
}
namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::bootstrap {

struct LinkedQueryInputs {
  // A copy of the transfer commands' context.
  features::BrokeringContext context;
  const CommandWiring* commands = nullptr;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
};

// Starts the service (its dispatch task runs on `executor`) over the query
// gate of `commands`, whose starter is the local one: a linked server's
// query runs here only. The starter is held weakly: once the command side
// has stopped, a linked server's request gets its end only. Local users'
// searches reach the service through the starter the share step puts in
// front of the gate (`features::LinkedSearchStarter`).
std::shared_ptr<features::LinkedShareQueryService> start_linked_share_queries(LinkedQueryInputs inputs);

}  // namespace brellix::bootstrap
