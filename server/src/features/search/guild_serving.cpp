#include "features/search/guild_serving.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "encoding/cp932.h"
#include "features/search/guild_wait.h"
#include "features/search/share_query.h"
#include "protocol/search_query.h"
#include "protocol/text_payload.h"
#include "registry/terminal_preferences.h"
#include "runtime/timer.h"
#include "support/unicode.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kSearchRequest = 200;
constexpr std::uint16_t kSearchResult = 201;
constexpr std::uint16_t kBrowseRequest = 211;
constexpr std::uint16_t kBrowseEntry = 212;
constexpr std::uint16_t kBrowseEnd = 213;
constexpr std::size_t kLargestPayload = 65535;

runtime::Awaitable<bool> send_linked_search_result(std::shared_ptr<LinkedServersPort> links, registry::OwningLink route,
                                                   std::string payload) {
  auto send = links->send_route_message(route.route_id, route.link_generation,
                                        protocol::Message{kLinkedSearchResult, protocol::SharedBytes::copy_of(payload)});
  co_return co_await std::move(send);
}

// Puts `item` into a queue the guild side reads, waiting for room; false
// when the guild side gave up.
template <typename T>
// kept alive by: the caller, which owns the channel end and awaits this call
runtime::Awaitable<bool> put_waiting(runtime::BoundedSender<T>& queue, T item) {
  auto reserve = queue.reserve();
  auto permit = co_await std::move(reserve);
  if (!permit) co_return false;
  std::move(*permit).send(std::move(item));
  co_return true;
}

}  // namespace

runtime::Awaitable<void> run_link_search_task(LinkSearchTask task) {
  const auto deadline = task.clock->now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(task.window);
  std::vector<GuildRequest> pending;
  std::optional<runtime::QueueReceiver<GuildQueryEvent>> events;
  {
    auto [sender, receiver] = runtime::make_unbounded_queue<GuildQueryEvent>();
    pending = task.guild->request_guild_search(task.requester, task.query, task.max_guild_results, std::move(sender));
    // No peer asked: nothing can arrive, and the guild phase is skipped.
    if (!pending.empty()) events.emplace(std::move(receiver));
  }

  // Local phase: every local result first, whatever the deadline.
  bool sending = true;
  while (sending) {
    auto next = task.local.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    auto frame = decode_single_frame(item->view(), task.max_payload);
    if (!frame || frame->message_type != kSearchResult) continue;
    auto prefixed = prefix_with_requester(task.requester, frame->payload.view());
    if (!prefixed) continue;
    auto send = send_linked_search_result(task.links, task.route, std::move(*prefixed));
    sending = co_await std::move(send);
  }

  // Guild phase, until the deadline or the end of the peers' answers.
  std::uint32_t sent = 0;
  while (sending && events) {
    auto next = next_guild_event(*task.clock, deadline, *events, nullptr);
    auto woke = co_await std::move(next);
    if (woke.kind != GuildWait::Kind::Event) break;
    auto* result = std::get_if<GuildSearchResult>(&*woke.event);
    if (!result || sent >= task.max_guild_results || !result->owner.display_name) continue;
    SearchRecord record = result->entry;
    record.nick = *result->owner.display_name;
    if (!task.show_addresses) record.address = 0;
    auto text = encoding::encode_cp932(format_search_record(record));
    if (!text) continue;
    auto prefixed = prefix_with_requester(task.requester, *text);
    if (!prefixed) continue;
    auto send = send_linked_search_result(task.links, task.route, std::move(*prefixed));
    if (!co_await std::move(send)) break;
    ++sent;
  }
  if (!pending.empty()) task.guild->end_remote_requests(pending);
  auto end = send_link_search_end(task.links, task.route.route_id, task.route.link_generation, task.requester);
  co_await std::move(end);
}

runtime::Awaitable<void> run_link_guild_browse_task(LinkGuildBrowseTask task) {
  std::uint32_t address = 0;
  auto [sender, receiver] = runtime::make_unbounded_queue<GuildQueryEvent>();
  std::optional<GuildRequest> asked =
      task.guild->request_guild_browse(task.requester, task.user, task.max_entries, std::move(sender));
  // Dropping our own sender lets the queue end with the peer's request.
  { auto spent = std::move(sender); }
  if (asked) {
    const auto deadline = task.clock->now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(task.window);
    std::uint32_t delivered = 0;
    bool collecting = true;
    while (collecting) {
      auto next = next_guild_event(*task.clock, deadline, receiver, nullptr);
      auto woke = co_await std::move(next);
      if (woke.kind == GuildWait::Kind::Deadline) {
        task.guild->end_remote_requests({*asked});
        collecting = false;
      } else if (woke.kind != GuildWait::Kind::Event) {
        collecting = false;
      } else if (auto* entry = std::get_if<GuildBrowseEntry>(&*woke.event)) {
        if (delivered >= task.max_entries || !task.links) continue;
        BrowseRecord record = entry->entry;
        record.nick = task.browsed_nick;
        auto payload = encode_for_route_link(*task.links, task.route.route_id, task.route.link_generation,
                                             format_browse_record(record));
        if (!payload) continue;
        auto deliver = task.links->deliver_to_remote_user(task.requester, task.route.route_id,
                                                          task.route.link_generation,
                                                          protocol::Message{kBrowseEntry, std::move(*payload)});
        if (co_await std::move(deliver)) ++delivered;
      } else if (auto* ended = std::get_if<GuildRequestEnd>(&*woke.event)) {
        address = ended->address;
        collecting = false;
      }
    }
  }
  if (!task.show_addresses) address = 0;
  auto end = task.links ? encode_for_route_link(*task.links, task.route.route_id, task.route.link_generation,
                                                task.browsed_nick + " " + std::to_string(address))
                        : std::nullopt;
  if (end && task.links) {
    auto deliver = task.links->deliver_to_remote_user(task.requester, task.route.route_id, task.route.link_generation,
                                                      protocol::Message{kBrowseEnd, std::move(*end)});
    (void)co_await std::move(deliver);
  }
}

void forget_pending_search(LinkedSearchTable& table, const std::string& name_key, std::uint64_t request_id) {
  (void)table.close_out(name_key, request_id);
}

runtime::Awaitable<void> run_guild_search_task(GuildSearchTask task) {
  std::uint64_t sent = 0;
  bool open = true;
  // Local phase.
  while (open) {
    auto next = task.local.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    auto record = decode_search_result(item->view());
    if (!record) continue;
    auto put = put_waiting(task.results, std::move(*record));
    open = co_await std::move(put);
    if (open) ++sent;
  }
  if (!open || !task.link || sent >= task.max_results) co_return;

  // Link phase: the search goes to the links under the requester's name; the
  // intake puts their results, as UTF-8 201 frames, into the link-results
  // queue while the entry lasts.
  auto& link = *task.link;
  auto payload = prefix_with_requester(link.requester, link.query_cp932);
  if (!payload || !link.links) co_return;
  auto& table = *link.table;
  const auto key = registry::name_key(link.requester);
  auto [link_sender, link_results] = runtime::make_bounded_queue<protocol::SharedBytes>(kSearchResultQueueCapacity);
  auto id = table.open_for_guild(key, std::move(link_sender), task.max_results - sent);
  if (!id) co_return;
  auto broadcast = link.links->broadcast_search_to_links(
      protocol::Message{kSearchRequest, protocol::SharedBytes::copy_of(*payload)});
  std::set<std::uint32_t> expected;
  for (auto route : broadcast.route_ids) {
    if (link.route_readiness && link.links->route_not_ready(route)) continue;
    expected.insert(route);
  }
  bool present = table.with_entry(key, *id, [&](LinkedSearchTable::Entry& entry) {
    entry.expected_servers = expected;
    entry.local_done = true;
  });
  if (!present) co_return;
  if (expected.empty()) {
    forget_pending_search(table, key, *id);
    co_return;
  }
  for (auto& delivery : broadcast.deliveries) {
    auto send = link.links->send_route_message(delivery.route_id, delivery.generation, std::move(delivery.message));
    (void)co_await std::move(send);
  }
  const auto deadline = task.clock->now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(link.window);
  while (open) {
    auto next = link_results.receive();
    auto waited = runtime::with_deadline(*task.clock, deadline, std::move(next));
    auto item = co_await std::move(waited);
    if (!item || !*item) break;
    auto record = decode_search_result((*item)->view());
    if (!record) continue;
    auto put = put_waiting(task.results, std::move(*record));
    open = co_await std::move(put);
  }
  forget_pending_search(table, key, *id);
}

runtime::Awaitable<void> run_guild_local_browse_task(GuildLocalBrowseTask task) {
  bool open = true;
  while (open) {
    auto next = task.local.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    auto frame = decode_single_frame(item->view(), kLargestPayload);
    if (!frame || frame->message_type != kBrowseEntry || !support::is_valid_utf8(frame->payload.view())) continue;
    auto record = parse_browse_record(frame->payload.view());
    if (!record) continue;
    auto put = put_waiting(task.entries, std::move(*record));
    open = co_await std::move(put);
  }
  if (!open) co_return;  // the guild side gave up: no end information
  { auto done = std::move(task.entries); }
  (void)task.end.send(std::move(task.prepared));
}

runtime::Awaitable<void> run_guild_linked_browse_task(GuildLinkedBrowseTask task) {
  bool collecting = true;
  while (collecting) {
    auto next = task.relayed.receive();
    auto waited = runtime::with_deadline(*task.clock, task.deadline, std::move(next));
    auto item = co_await std::move(waited);
    if (!item || !*item) break;
    const auto& relayed = **item;
    if (relayed.message_type == kBrowseEntry) {
      auto record = parse_browse_record(relayed.text);
      if (!record) continue;
      auto put = put_waiting(task.entries, std::move(*record));
      collecting = co_await std::move(put);
    } else if (relayed.message_type == kBrowseEnd) {
      if (auto end = parse_browse_end(relayed.text)) (void)task.end.send(std::move(*end));
      collecting = false;
    }
  }
  registry::close_browse_response_route(*task.context.egress, task.requester);
}

std::uint32_t remote_browse_limit(const LinkedServing& serving) {
  auto limit = serving.remote_browse_max_results ? serving.remote_browse_max_results() : std::nullopt;
  if (!limit) return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(*limit, 1);
}

GuildSearchAnswer serve_guild_search(const LinkedServing& serving, GuildShareRequest request) {
  using namespace guild_refusal;
  if (serving.sharing_paused() || !serving.remote_search_enabled()) return std::unexpected(kPaused);
  auto query = encoding::encode_cp932(request.subject);
  if (!query) return std::unexpected(kNotEncodable);
  auto clauses = protocol::parse_search_query(*query);
  if (!clauses || !serving.start_guild_search || !serving.tasks || !serving.clock) {
    return std::unexpected(kInvalidSearch);
  }
  auto local = serving.start_guild_search(request.requester, request.subject);
  if (!local) return std::unexpected(kInvalidSearch);
  const bool local_only = std::ranges::any_of(
      *clauses, [](const protocol::SearchClause& clause) { return clause.kind == protocol::SearchClauseKind::LocalOnly; });

  auto [sender, receiver] = runtime::make_bounded_queue<SearchRecord>(kGuildQueueCapacity);
  // As many as the peer asked for, never beyond the remote search limit.
  const auto max = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(serving.remote_search_max_results(), request.max_results));
  GuildSearchTask task{std::move(*local), std::move(sender), max, std::nullopt, serving.clock};
  auto links = current_links(serving.context);
  if (request.forwarding_name && links && !local_only && serving.searches) {
    std::chrono::nanoseconds window = kLinkResponseWindow;
    if (request.deadline) window = std::max(std::chrono::nanoseconds(0), *request.deadline - serving.clock->now());
    task.link = GuildSearchTask::LinkPart{*request.forwarding_name, std::move(*query), window, std::move(links),
                                          serving.searches, serving.guild_search_warmup};
  }
  serving.tasks->spawn(run_guild_search_task(std::move(task)));
  return std::move(receiver);
}

runtime::Awaitable<GuildBrowseAnswer> serve_guild_browse(LinkedServing serving, GuildShareRequest request) {
  using namespace guild_refusal;
  const auto& context = serving.context;
  if (serving.sharing_paused()) co_return std::unexpected(kPaused);
  if (!serving.tasks || !serving.clock) co_return std::unexpected(kLookupFailed);
  const auto target_key = registry::name_key(request.subject);
  auto here = context.registry->snapshot_session_by_name(target_key);
  if (!here) co_return std::unexpected(kLookupFailed);
  auto [entries, entries_receiver] = runtime::make_bounded_queue<BrowseRecord>(kGuildQueueCapacity);
  auto [end, end_receiver] = runtime::make_oneshot<GuildBrowseEnd>();

  if (*here) {
    auto ignored = registry::user_ignores_name(*context.registry, target_key, request.requester);
    if (!ignored) co_return std::unexpected(kLookupFailed);
    if (*ignored) co_return std::unexpected(kTargetIgnores);
    // Addresses go only to staff of this network; a guild peer's requester
    // is shown 0.
    const std::uint32_t address = 0;
    auto local = serving.start_guild_browse ? serving.start_guild_browse(request.requester, request.subject)
                                            : std::nullopt;
    if (!local) co_return std::unexpected(kLookupFailed);
    GuildLocalBrowseTask task{std::move(*local), std::move(entries), std::move(end),
                              GuildBrowseEnd{(*here)->identity().nick, address}};
    serving.tasks->spawn(run_guild_local_browse_task(std::move(task)));
    co_return GuildBrowseStream{std::move(entries_receiver), std::move(end_receiver)};
  }

  auto record = context.egress->remote_users().lookup_remote_user(request.subject);
  auto links = current_links(context);
  if (!record || !*record || !links || !request.forwarding_name) co_return std::unexpected(kTargetUnreachable);
  auto target = encoding::encode_cp932(request.subject);
  auto forwarding = encoding::encode_cp932(*request.forwarding_name);
  if (!target || !forwarding) co_return std::unexpected(kNotEncodable);
  const auto route = (*record)->owning_link();
  auto relayed = registry::open_browse_response_route(*context.egress, *request.forwarding_name, kGuildQueueCapacity,
                                                      route);
  if (!relayed) co_return std::unexpected(kRelayUnavailable);
  auto send = links->send_route_message(
      route.route_id, route.link_generation,
      protocol::Message{kBrowseRequest, protocol::SharedBytes::copy_of(*forwarding + " " + *target)});
  if (!co_await std::move(send)) {
    registry::close_browse_response_route(*context.egress, *request.forwarding_name);
    co_return std::unexpected(kTargetUnreachable);
  }
  const auto deadline = request.deadline.value_or(serving.clock->now() + kLinkResponseWindow);
  GuildLinkedBrowseTask task{context,         *request.forwarding_name, std::move(*relayed), std::move(entries),
                             std::move(end),  deadline,                 serving.clock};
  serving.tasks->spawn(run_guild_linked_browse_task(std::move(task)));
  co_return GuildBrowseStream{std::move(entries_receiver), std::move(end_receiver)};
}

}  // namespace brellix::features
