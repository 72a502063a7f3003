// The client messages of transfers that a logged-in session forwards (direct
// browses, queue limits, transfer requests and the transfer counts): their
// catalogue rows, each type's parser, rules and handler. The message table
// (features/command/message_catalogue.h) joins them with every other
// feature's. Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "features/command/query_commands.h"
#include "protocol/browse_relay.h"
#include "protocol/transfer.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kTransferMessages[] = {
    {640, refused(by<protocol::parse_direct_browse>, Forwarding::Watched),
     &run_direct_browse, &run_relay_arguments_invalid},
    {641, refused(by<protocol::parse_direct_browse>, Forwarding::Watched),
     &run_direct_browse, &run_relay_arguments_invalid},
    {619, refused(by<protocol::parse_queue_limit>, Forwarding::Watched),
     &run_queue_limit, &run_relay_arguments_invalid},
    {203, refused(by<protocol::parse_transfer_request>, Forwarding::Watched),
     &run_transfer_request, &run_relay_arguments_invalid},
    {500, refused(by<protocol::parse_transfer_request>, Forwarding::Watched),
     &run_transfer_request, &run_relay_arguments_invalid},
    {608, refused(by<protocol::parse_transfer_request>, Forwarding::Watched),
     &run_transfer_request, &run_relay_arguments_invalid},
    {609, refused(by<protocol::parse_transfer_request>, Forwarding::Watched),
     &run_transfer_request, &run_relay_arguments_invalid},
    {218, whole(Forwarding::Watched), &run_transfer_counts},
    {219, whole(Forwarding::Watched), &run_transfer_counts},
    {220, whole(Forwarding::Watched), &run_transfer_counts},
    {221, whole(Forwarding::Watched), &run_transfer_counts},
    {8112, whole(Forwarding::Watched), &run_transfer_counts},
    {8113, whole(Forwarding::Watched), &run_transfer_counts},
};

}  // namespace brellix::features::catalogue
