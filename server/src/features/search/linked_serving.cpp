#include "features/search/linked_serving.h"

#include <algorithm>
#include <utility>

#include "encoding/cp932.h"
#include "features/search/guild_serving.h"
#include "features/search/query_gate.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kSearchResult = 201;
constexpr std::uint16_t kBrowseEntry = 212;
constexpr std::uint16_t kBrowseEnd = 213;

// The text before the first space (the whole payload without one).
std::string_view first_field(std::string_view payload) { return payload.substr(0, payload.find(' ')); }

bool still_on_route(const BrokeringContext& context, std::string_view requester, registry::OwningLink route) {
  auto record = context.egress->remote_users().lookup_remote_user(requester);
  return record && *record && (*record)->owning_link() == route;
}

// The end of a browse of `target` for a linked requester: the name as the
// target's local session spells it (as asked when nobody here has it), and
// the target's address only for a requester of Moderator level or above.
std::optional<protocol::Message> browse_end_for(const BrokeringContext& context, std::string_view target,
                                                bool show_address) {
  std::string name(target);
  std::uint32_t address = 0;
  if (auto snapshot = context.registry->snapshot_session_by_name(registry::name_key(target)); snapshot && *snapshot) {
    name = (*snapshot)->login.identity.nick.str();
    if (show_address) address = wire_ipv4((*snapshot)->peer_address).value_or(0);
  }
  auto payload = protocol::encode_text(name + " " + std::to_string(address), protocol::Encoding::Cp932);
  if (!payload) return std::nullopt;
  return protocol::Message{kBrowseEnd, std::move(*payload)};
}

// The 201 frame of one local result item (a hash line may follow it).
std::optional<std::string_view> result_payload(const protocol::SharedBytes& item) {
  std::string_view cursor = item.view();
  while (auto frame = protocol::split_frame(cursor)) {
    if (frame->message_type == kSearchResult) return frame->payload;
  }
  return std::nullopt;
}

runtime::Awaitable<void> deliver_to_requester(std::shared_ptr<LinkedServersPort> links, std::string requester,
                                              registry::OwningLink route, protocol::Message message) {
  if (!links) co_return;
  auto deliver = links->deliver_to_remote_user(requester, route.route_id, route.link_generation, std::move(message));
  (void)co_await std::move(deliver);
}

}  // namespace

bool link_route_settling(const BrokeringContext& context, std::uint32_t route_id) {
  auto links = current_links(context);
  return links && links->route_not_ready(route_id);
}

void enqueue_finish(DispatchSender& dispatch, registry::OwningLink route, std::string requester) {
  if (!dispatch.try_send(LinkedDispatchItem{FinishSearch{std::move(requester), route}})) {
    observability::write_event_line("BRELLIX_LINK_SEARCH_DEGRADED error_id=dispatch-queue-full");
  }
}

// kept alive by: the caller, which owns the channel end and awaits this call
runtime::Awaitable<void> serve_linked_search(LinkedServing serving, DispatchSender& dispatch,
                                             protocol::Message message, registry::OwningLink route) {
  const auto& context = serving.context;
  auto links = current_links(context);
  if (!links) co_return;
  const std::string_view payload = message.payload.view();
  if ((serving.inbound_search_warmup && links->route_not_ready(route.route_id)) || !serving.remote_search_enabled()) {
    if (payload.empty() || payload.front() == ' ') co_return;
    if (auto name = encoding::decode_cp932(first_field(payload))) enqueue_finish(dispatch, route, std::move(*name));
    co_return;
  }
  if (payload.empty() || payload.front() == ' ') {
    observability::write_event_line("BRELLIX_LINK_SEARCH_DROPPED error_id=invalid-request-payload");
    co_return;
  }
  auto name = encoding::decode_cp932(first_field(payload));
  if (!name) {
    observability::write_event_line("BRELLIX_LINK_SEARCH_DROPPED error_id=invalid-requester-encoding");
    co_return;
  }
  const auto space = payload.find(' ');
  const std::string_view query_bytes = space == std::string_view::npos ? std::string_view() : payload.substr(space + 1);
  if (query_bytes.empty()) {
    enqueue_finish(dispatch, route, std::move(*name));
    co_return;
  }
  auto record = context.egress->remote_users().lookup_remote_user(*name);
  if (!record || !*record) {
    enqueue_finish(dispatch, route, std::move(*name));
    co_return;
  }
  if (!((*record)->owning_link() == route)) {
    observability::write_event_line("BRELLIX_LINK_SEARCH_DROPPED error_id=requester-route-mismatch");
    enqueue_finish(dispatch, route, std::move(*name));
    co_return;
  }
  if ((*record)->level == 0) {
    auto end = send_link_search_end(links, route.route_id, route.link_generation, *name);
    co_await std::move(end);
    co_return;
  }
  if (serving.sharing_paused()) {
    if (auto notice = features::share_paused_notice_message(context.locale, protocol::Encoding::Cp932)) {
      auto deliver = deliver_to_requester(links, *name, route, std::move(*notice));
      co_await std::move(deliver);
    } else {
      observability::write_event_line("BRELLIX_SHARE_PAUSED_DEGRADED maintenance-notice");
    }
    auto end = send_link_search_end(links, route.route_id, route.link_generation, *name);
    co_await std::move(end);
    co_return;
  }
  if (serving.search_block) {
    auto deciding = serving.search_block(**record);
    if (auto block = co_await std::move(deciding)) {
      // Link payloads are CP932.
      auto text = texts::render_remote_search_blocked_bytes(context.locale, block->server_name, block->shared_files,
                                                            block->required_files, protocol::Encoding::Cp932);
      if (text) {
        auto deliver = deliver_to_requester(links, *name, route, protocol::error_message(std::move(*text)));
        co_await std::move(deliver);
      }
      auto end = send_link_search_end(links, route.route_id, route.link_generation, *name);
      co_await std::move(end);
      co_return;
    }
  }
  // With a guild peer offering searching, a task of its own asks the peers
  // too and answers for both.
  if (context.guild->offers_search() && serving.tasks && serving.clock) {
    auto query = encoding::decode_cp932(query_bytes);
    std::optional<ResultQueueReceiver> results;
    if (query && serving.start_local_search) results = serving.start_local_search(**record, *query);
    if (!results) {
      enqueue_finish(dispatch, route, std::move(*name));
      co_return;
    }
    LinkSearchTask task{
        .requester = std::move(*name),
        .query = std::move(*query),
        .links = links,
        .route = route,
        .max_payload = context.max_payload,
        .local = std::move(*results),
        .guild = context.guild,
        .max_guild_results =
            static_cast<std::uint32_t>(std::min(serving.remote_search_max_results(), kGuildResultCap)),
        .show_addresses = (*record)->level >= 2,
        .clock = serving.clock,
    };
    serving.tasks->spawn(run_link_search_task(std::move(task)));
    co_return;
  }
  auto slot = dispatch.try_reserve();
  if (!slot) {
    observability::write_event_line("BRELLIX_LINK_SEARCH_DEGRADED error_id=dispatch-queue-full");
    co_return;
  }
  std::optional<ResultQueueReceiver> results;
  if (auto query = encoding::decode_cp932(query_bytes); query && serving.start_local_search) {
    results = serving.start_local_search(**record, *query);
  }
  if (results) {
    std::move(*slot).send(LinkedDispatchItem{StreamSearchResults{std::move(*name), route, std::move(*results)}});
  } else {
    std::move(*slot).send(LinkedDispatchItem{FinishSearch{std::move(*name), route}});
  }
}

void serve_linked_browse(const LinkedServing& serving, DispatchSender& dispatch, const protocol::Message& message,
                         registry::OwningLink route) {
  const auto& context = serving.context;
  const std::string_view payload = message.payload.view();
  if (payload.empty() || payload.front() == ' ') {
    observability::write_event_line("BRELLIX_LINK_BROWSE_DROPPED error_id=invalid-request-payload");
    return;
  }
  const auto space = payload.find(' ');
  if (space == std::string_view::npos) return;
  auto name = encoding::decode_cp932(payload.substr(0, space));
  auto target = encoding::decode_cp932(payload.substr(space + 1));
  if (!name || !target) return;
  auto record = context.egress->remote_users().lookup_remote_user(*name);
  if (!record || !*record) return;
  if (!((*record)->owning_link() == route)) {
    observability::write_event_line("BRELLIX_LINK_BROWSE_DROPPED error_id=requester-route-mismatch");
    return;
  }
  const auto level = (*record)->level;
  auto end = browse_end_for(context, *target, level >= 2);

  if (level == 0 || (serving.inbound_browse_warmup && link_route_settling(context, route.route_id))) {
    if (end) (void)dispatch.try_send(LinkedDispatchItem{DeliverToRequester{*name, route, std::move(*end)}});
    return;
  }
  if (serving.sharing_paused()) {
    if (auto notice = features::share_paused_notice_message(context.locale, protocol::Encoding::Cp932)) {
      (void)dispatch.try_send(LinkedDispatchItem{DeliverToRequester{*name, route, std::move(*notice)}});
    }
    if (end) (void)dispatch.try_send(LinkedDispatchItem{DeliverToRequester{*name, route, std::move(*end)}});
    return;
  }
  if (serving.tasks && serving.clock) {
    if (auto user = context.guild->find_guild_presence(*target)) {
      LinkGuildBrowseTask task{.guild = context.guild};
      task.requester = std::move(*name);
      task.route = route;
      task.browsed_nick = std::move(*target);
      task.user = std::move(*user);
      task.links = current_links(context);
      task.max_entries = remote_browse_limit(serving);
      task.show_addresses = level >= 2;
      task.clock = serving.clock;
      serving.tasks->spawn(run_link_guild_browse_task(std::move(task)));
      return;
    }
  }
  auto slot = dispatch.try_reserve();
  if (!slot) {
    observability::write_event_line("BRELLIX_LINK_BROWSE_DEGRADED error_id=dispatch-queue-full");
    return;
  }
  std::optional<ResultQueueReceiver> results;
  if (serving.start_local_browse) results = serving.start_local_browse(**record, *target);
  if (results && end) {
    std::move(*slot).send(
        LinkedDispatchItem{StreamBrowseResults{std::move(*name), route, std::move(*target), std::move(*end),
                                               std::move(*results)}});
  } else if (end) {
    std::move(*slot).send(LinkedDispatchItem{DeliverToRequester{std::move(*name), route, std::move(*end)}});
  }
}

runtime::Awaitable<void> run_linked_dispatch_task(BrokeringContext context, DispatchReceiver items) {
  for (;;) {
    auto next = items.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    auto links = current_links(context);

    if (auto* search = std::get_if<StreamSearchResults>(&*item)) {
      // Each local result goes back as a linked search result (8018); the first
      // that cannot be sent ends the relaying. The local 202 is not passed on:
      // 8019 ends it.
      for (bool sending = links != nullptr; sending;) {
        auto receive = search->results.receive();
        auto result = co_await std::move(receive);
        if (!result) break;
        auto found = result_payload(*result);
        if (!found) continue;
        auto prefixed = prefix_with_requester(search->requester, *found);
        if (!prefixed) continue;
        auto send = links->send_route_message(
            search->route.route_id, search->route.link_generation,
            protocol::Message{kLinkedSearchResult, protocol::SharedBytes::copy_of(*prefixed)});
        sending = co_await std::move(send);
      }
      auto end = send_link_search_end(links, search->route.route_id, search->route.link_generation,
                                      search->requester);
      co_await std::move(end);
    } else if (auto* finish = std::get_if<FinishSearch>(&*item)) {
      auto end = send_link_search_end(links, finish->route.route_id, finish->route.link_generation,
                                      finish->requester);
      co_await std::move(end);
    } else if (auto* browse = std::get_if<StreamBrowseResults>(&*item)) {
      bool on_route = true;
      for (;;) {
        auto receive = browse->results.receive();
        auto result = co_await std::move(receive);
        if (!result) break;
        if (!still_on_route(context, browse->requester, browse->route)) {
          on_route = false;
          break;
        }
        std::string_view cursor = result->view();
        while (auto frame = protocol::split_frame(cursor)) {
          if (frame->message_type != kBrowseEntry) continue;
          auto deliver = deliver_to_requester(
              links, browse->requester, browse->route,
              protocol::Message{kBrowseEntry, protocol::SharedBytes::copy_of(frame->payload)});
          co_await std::move(deliver);
        }
      }
      if (on_route && still_on_route(context, browse->requester, browse->route)) {
        auto deliver = deliver_to_requester(links, browse->requester, browse->route, std::move(browse->end));
        co_await std::move(deliver);
      }
    } else if (auto* single = std::get_if<DeliverToRequester>(&*item)) {
      auto deliver = deliver_to_requester(links, single->requester, single->route, std::move(single->message));
      co_await std::move(deliver);
    }
  }
}

}  // namespace brellix::features
