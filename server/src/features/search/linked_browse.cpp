#include "features/search/linked_browse.h"

#include <utility>

#include "encoding/cp932.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/terminal_egress.h"
#include "registry/user_egress.h"
#include "runtime/timer.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kBrowseRequest = 211;
constexpr std::uint16_t kBrowseEntry = 212;
constexpr std::uint16_t kBrowseEnd = 213;

registry::BrowseLinkPair pair_of(const registry::OwningLink& route) { return {route.link_generation, route.route_id}; }

void degraded(std::string_view reason) {
  observability::write_event_line("BRELLIX_LINK_BROWSE_DEGRADED error_id={}", reason);
}

// The relayed payload in the requester's encoding; none when it cannot be.
std::optional<protocol::SharedBytes> convert_for_requester(const protocol::SharedBytes& payload, protocol::Encoding link_encoding,
                                                           protocol::Encoding requester_encoding) {
  if (link_encoding == requester_encoding) return payload;
  auto text = protocol::decode_text(payload.view(), link_encoding);
  if (!text) return std::nullopt;
  auto encoded = protocol::encode_text(*text, requester_encoding);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

}  // namespace

runtime::Awaitable<LinkedBrowseForward> forward_linked_browse(BrokeringContext context, LinkedBrowseRequest request,
                                                              // kept alive by: the scheduler or the test that owns the clock; the service that owns the task set and outlives its tasks
                                                              runtime::Clock& clock, runtime::TaskSet& tasks) {
  LinkedBrowseForward answer;
  auto record = context.egress->remote_users().lookup_remote_user(request.target_nick);
  auto links = current_links(context);
  auto requester = context.registry->snapshot_session(request.requester_key);
  if (!record || !*record || !links || !requester || !*requester) co_return answer;
  const auto route = (*record)->owning_link();
  const protocol::Encoding encoding = (*requester)->login.identity.encoding;

  // The end prepared for the requester, in its own encoding: the browsed
  // user's address only for a requester who may see it.
  const std::uint32_t address = request.show_addresses ? (*record)->login_value : 0;
  auto end_payload = protocol::encode_text((*record)->nick + " " + std::to_string(address), encoding);
  if (!end_payload) co_return answer;
  protocol::Message end{kBrowseEnd, std::move(*end_payload)};

  if (request.outbound_warmup && links->route_not_ready(route.route_id)) {
    auto frame = protocol::encode_frame(end, context.max_payload);
    if (!frame) co_return answer;
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(1);
    (void)sender.try_send(std::move(*frame));
    answer.handled = true;
    answer.stream.emplace(std::move(receiver));
    co_return answer;
  }

  auto target = encoding::encode_cp932(request.target_nick);
  auto name = encoding::encode_cp932(request.requester_nick);
  if (!target || !name) co_return answer;

  const auto key = registry::name_key(request.requester_nick);
  registry::BrowseSource source = std::make_shared<registry::BrowseLinkPair>(pair_of(route));
  {
    auto plans = context.egress->browse_responses().plans().lock();
    if (!plans) co_return answer;
    // One browse per requester at a time: a plan still waiting keeps its
    // own end, so a second browse is not sent on.
    if ((*plans)->contains(key)) co_return answer;
    (*plans)->emplace(key, registry::BrowseResponsePlan{**requester, request.requester_key, end.payload,
                                                        kBrowseEnd, source, pair_of(route), false});
  }

  auto send = links->send_route_message(route.route_id, route.link_generation,
                                        protocol::Message{kBrowseRequest, protocol::SharedBytes::copy_of(*name + " " + *target)});
  const bool taken = co_await std::move(send);
  if (!taken) {
    registry::drop_browse_response_plan(*context.egress, request.requester_nick, request.requester_key, source);
    co_return answer;
  }
  LinkBrowseCompletion completion{request.requester_nick, request.requester_key, source, std::nullopt,
                                  std::string("response-timeout")};
  tasks.spawn(run_link_browse_timeout(context, std::move(completion), clock));
  answer.handled = true;
  co_return answer;
}

runtime::Awaitable<void> complete_link_browse(BrokeringContext context, LinkBrowseCompletion completion) {
  auto claimed = registry::claim_browse_response_plan(*context.egress, completion.requester_nick,
                                                      completion.requester_key, completion.source,
                                                      std::move(completion.frame), nullptr, nullptr);
  if (!claimed) co_return;
  auto reserve = registry::reserve_outbound_slot(claimed->asker_snapshot.egress);
  auto permit = co_await std::move(reserve);
  const auto key = registry::name_key(completion.requester_nick);
  auto fresh = context.registry->snapshot_user_terminal(key, completion.requester_key);
  const bool same = fresh && *fresh && (*fresh)->key_copy == completion.requester_key && (*fresh)->is_open();
  {
    auto plans = context.egress->browse_responses().plans().lock();
    if (!plans) co_return;
    auto it = (*plans)->find(key);
    if (it == (*plans)->end() || it->second.source != completion.source || !it->second.claimed) co_return;
    (*plans)->erase(it);
    if (permit && same) {
      (void)registry::push_outbound(claimed->asker_snapshot.egress, registry::FramesItem{{std::move(claimed->frame)}},
                                    registry::OutboundClass::Notice, std::move(*permit));
    }
  }
  if (completion.reason) degraded(*completion.reason);
}

runtime::Awaitable<void> run_link_browse_timeout(BrokeringContext context, LinkBrowseCompletion completion,
                                                 // kept alive by: the scheduler or the test that owns the clock
                                                 runtime::Clock& clock) {
  auto sleep = runtime::sleep_for(clock, kLinkBrowseWindow);
  co_await std::move(sleep);
  auto complete = complete_link_browse(std::move(context), std::move(completion));
  co_await std::move(complete);
}

registry::DeliveryOutcome route_linked_browse_answer(const BrokeringContext& context, std::string_view target_nick,
                                                     const protocol::Message& inner, registry::OwningLink route,
                                                     protocol::Encoding link_encoding, runtime::TaskSet& tasks) {
  const auto key = registry::name_key(target_nick);
  // A guild peer's browse sent on under this name: the answers go to its
  // relay entry while they come from the link that owns the browsed user.
  switch (registry::route_browse_response(*context.egress, key, route, link_encoding, inner)) {
    case 0:
      return registry::DeliveryOutcome::Delivered;
    case 255:
      break;
    default:
      return registry::DeliveryOutcome::Refused;
  }
  struct Found {
    registry::SessionKey asker;
    registry::BrowseSource source;
    registry::TerminalEgress egress;
    protocol::Encoding encoding = protocol::Encoding::Cp932;
  };
  std::optional<Found> plan;
  bool other_source = false;
  {
    auto plans = context.egress->browse_responses().plans().lock();
    if (!plans) return registry::DeliveryOutcome::Refused;
    auto it = (*plans)->find(key);
    if (it != (*plans)->end()) {
      // A plan already claimed by an ending is as good as gone.
      if (!(it->second.link_pair == pair_of(route))) {
        other_source = true;
      } else if (!it->second.claimed && it->second.asker_state) {
        const auto& state = *it->second.asker_state;
        plan = Found{it->second.asker, it->second.source, state.egress, state.login.identity.encoding};
      }
    }
  }
  if (!plan) {
    degraded(other_source ? "response-source-mismatch" : "response-plan-missing");
    return registry::DeliveryOutcome::Refused;
  }
  auto payload = convert_for_requester(inner.payload, link_encoding, plan->encoding);

  if (inner.message_type == kBrowseEnd) {
    // A 213 that the requester cannot read gives way to the prepared end.
    std::optional<protocol::Message> frame;
    if (payload) frame = protocol::Message{kBrowseEnd, std::move(*payload)};
    LinkBrowseCompletion completion{std::string(target_nick), plan->asker, plan->source, std::move(frame),
                                    std::nullopt};
    tasks.spawn(complete_link_browse(context, std::move(completion)));
    return registry::DeliveryOutcome::Delivered;
  }
  if (!payload) return registry::DeliveryOutcome::Refused;
  auto frame = protocol::encode_frame(protocol::Message{kBrowseEntry, std::move(*payload)}, context.max_payload);
  if (!frame) return registry::DeliveryOutcome::EncodingFailed;
  auto pushed = registry::push_outbound(plan->egress, registry::FramesItem{{std::move(*frame)}});
  if (pushed != registry::PushOutcome::Queued) {
    degraded("response-client-queue-full");
    return registry::DeliveryOutcome::Refused;
  }
  return registry::DeliveryOutcome::Delivered;
}

void on_link_browse_routes_lost(const BrokeringContext& context, const std::vector<registry::OwningLink>& routes,
                                runtime::TaskSet& tasks) {
  {
    // Relay entries of guild browses waiting on a lost route are forgotten;
    // their tasks see the answers end.
    std::vector<registry::BrowseResponseTables::Route> forgotten;
    auto relays = context.egress->browse_responses().routes().lock();
    if (relays) {
      for (auto it = (*relays)->begin(); it != (*relays)->end();) {
        bool lost = false;
        for (const auto& route : routes) lost = lost || it->second.link == route;
        if (lost) {
          forgotten.push_back(std::move(it->second));
          it = (*relays)->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::vector<LinkBrowseCompletion> endings;
  {
    auto plans = context.egress->browse_responses().plans().lock();
    if (!plans) return;
    for (auto& [key, plan] : **plans) {
      for (const auto& route : routes) {
        if (plan.link_pair == pair_of(route) && !plan.claimed && plan.asker_state) {
          endings.push_back({plan.asker_state->login.identity.nick.str(), plan.asker, plan.source, std::nullopt,
                             std::string("response-link-disconnected")});
          break;
        }
      }
    }
  }
  for (auto& ending : endings) tasks.spawn(complete_link_browse(context, std::move(ending)));
}

}  // namespace brellix::features
