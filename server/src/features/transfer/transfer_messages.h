// The client messages of transfers that a logged-in session forwards
// (direct browses, queue limits, transfer requests and the transfer counts):
// their catalogue rows, each type's parser and rules. The session's
// catalogue joins them with every other feature's.
// Constant data; the parsers are pure and safe on any thread.
#pragma once

#include "features/command/catalogue_row.h"
#include "protocol/browse_relay.h"
#include "protocol/transfer.h"

namespace brellix::features::catalogue {

inline constexpr CatalogueRow kTransferMessages[] = {
    {640, refused(by<protocol::parse_direct_browse>, Forwarding::Watched)},
    {641, refused(by<protocol::parse_direct_browse>, Forwarding::Watched)},
    {619, refused(by<protocol::parse_queue_limit>, Forwarding::Watched)},
    {203, refused(by<protocol::parse_transfer_request>, Forwarding::Watched)},
    {500, refused(by<protocol::parse_transfer_request>, Forwarding::Watched)},
    {608, refused(by<protocol::parse_transfer_request>, Forwarding::Watched)},
    {609, refused(by<protocol::parse_transfer_request>, Forwarding::Watched)},
    {218, whole(Forwarding::TransferCounts)},
    {219, whole(Forwarding::TransferCounts)},
    {220, whole(Forwarding::TransferCounts)},
    {221, whole(Forwarding::TransferCounts)},
    {8112, whole(Forwarding::TransferCounts)},
    {8113, whole(Forwarding::TransferCounts)},
};

}  // namespace brellix::features::catalogue
