// What a result stream holds so far, frame by frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "features/search/linked_share_query.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {

inline std::vector<BrokeringFrame> frames_of(ResultQueueReceiver& stream) {
  std::vector<BrokeringFrame> out;
  while (auto item = stream.try_receive()) {
    std::string_view cursor = item->view();
    while (auto frame = protocol::split_frame(cursor)) out.push_back({frame->message_type, std::string(frame->payload)});
  }
  return out;
}

}  // namespace brellix::features::testing
