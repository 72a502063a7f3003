#include "registry/browse_responses.h"

#include "protocol/text_payload.h"
#include "registry/user_egress.h"

namespace brellix::registry {

std::optional<runtime::QueueReceiver<BrowseResponseEntry>> open_browse_response_route(UserEgress& egress,
                                                                                     std::string_view asker,
                                                                                     std::size_t capacity,
                                                                                     const OwningLink& link) {
  std::string key = name_key(asker);
  auto locked = egress.browse_responses().routes().lock();
  if (!locked) return std::nullopt;
  if ((*locked)->contains(key)) return std::nullopt;
  auto [sender, receiver] = runtime::make_bounded_queue<BrowseResponseEntry>(capacity == 0 ? 1 : capacity);
  (*locked)->emplace(std::move(key), BrowseResponseTables::Route{std::move(sender), link});
  return std::move(receiver);
}

void close_browse_response_route(UserEgress& egress, std::string_view asker) {
  std::string key = name_key(asker);
  std::optional<BrowseResponseTables::Route> removed;
  auto locked = egress.browse_responses().routes().lock();
  if (!locked) return;
  if (auto it = (*locked)->find(key); it != (*locked)->end()) {
    removed.emplace(std::move(it->second));
    (*locked)->erase(it);
  }
}

std::uint8_t route_browse_response(UserEgress& egress, std::string_view asker_key, const OwningLink& sender,
                                   protocol::Encoding encoding, const protocol::Message& message) {
  auto locked = egress.browse_responses().routes().lock();
  if (!locked) return 255;
  auto it = (*locked)->find(asker_key);
  if (it == (*locked)->end()) return 255;
  if (!(it->second.link == sender)) return 3;
  auto text = protocol::decode_text(message.payload.view(), encoding);
  if (!text) return 3;
  bool queued = it->second.sender.try_send(BrowseResponseEntry{message.message_type, std::move(*text)}).has_value();
  if (message.message_type == 213) (*locked)->erase(it);
  return queued ? 0 : 3;
}

std::optional<ClaimedBrowseResponse> claim_browse_response_plan(UserEgress& egress, std::string_view asker,
                                                                const SessionKey& asker_key,
                                                                const BrowseSource& source,
                                                                std::optional<protocol::Message> replacement,
                                                                std::shared_ptr<void> first,
                                                                std::shared_ptr<void> second) {
  std::string key = name_key(asker);
  auto& plans = egress.browse_responses().plans();
  std::optional<SessionSnapshot> snapshot;
  protocol::Message final_message;
  {
    auto locked = plans.lock();
    if (!locked) return std::nullopt;
    auto it = (*locked)->find(key);
    if (it == (*locked)->end()) return std::nullopt;
    auto& plan = it->second;
    if (!plan.asker_state || !(plan.asker == asker_key) || plan.source != source || plan.claimed) return std::nullopt;
    snapshot = *plan.asker_state;
    final_message = replacement ? std::move(*replacement) : protocol::Message{plan.final_type, plan.final_payload};
  }
  auto frame = protocol::encode_frame(final_message, egress.max_payload());
  if (!frame) {
    drop_browse_response_plan(egress, asker, asker_key, source);
    return std::nullopt;
  }
  auto locked = plans.lock();
  if (!locked) return std::nullopt;
  auto it = (*locked)->find(key);
  if (it == (*locked)->end() || it->second.source != source || it->second.claimed) return std::nullopt;
  it->second.claimed = true;
  return ClaimedBrowseResponse{std::move(*snapshot), std::move(*frame), asker_key, source, std::move(first),
                               std::move(second)};
}

void drop_browse_response_plan(UserEgress& egress, std::string_view asker, const SessionKey& asker_key,
                               const BrowseSource& source) {
  std::string key = name_key(asker);
  std::optional<BrowseResponsePlan> removed;
  auto locked = egress.browse_responses().plans().lock();
  if (!locked) return;
  auto it = (*locked)->find(key);
  if (it == (*locked)->end()) return;
  const auto& plan = it->second;
  if (!plan.asker_state || plan.source != source || !(plan.asker == asker_key)) return;
  removed.emplace(std::move(it->second));
  (*locked)->erase(it);
}

}  // namespace brellix::registry
