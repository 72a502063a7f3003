#include "features/search/linked_share_query.h"

#include "features/search/guild_wait.h"
#include "features/search/share_query_starter.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "encoding/cp932.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "runtime/timer.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kSearchRequest = 200;
constexpr std::uint16_t kSearchResult = 201;
constexpr std::uint16_t kSearchEnd = 202;

std::optional<protocol::SharedBytes> end_frame(std::uint64_t max_payload) {
  auto frame = protocol::encode_frame(protocol::Message{kSearchEnd, {}}, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

bool has_result_frame(const protocol::SharedBytes& item) {
  std::string_view cursor = item.view();
  while (auto frame = protocol::split_frame(cursor)) {
    if (frame->message_type == kSearchResult) return true;
  }
  return false;
}

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The requester name of a linked search result (8018) or end (8019) and what
// follows it: leading spaces skipped, the name up to the next space, the rest
// from the next field on.
struct LinkedResult {
  std::string_view name;
  std::string_view rest;
};
LinkedResult split_linked_result(std::string_view payload) {
  auto start = payload.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  payload.remove_prefix(start);
  auto space = payload.find(' ');
  if (space == std::string_view::npos) return {payload, {}};
  auto rest = payload.substr(space);
  auto field = rest.find_first_not_of(' ');
  return {payload.substr(0, space), field == std::string_view::npos ? std::string_view() : rest.substr(field)};
}

// Offers one result from outside (a linked server's, `source` "LINK", or a
// guild peer's, "GUILD") to the requester without waiting: counted when
// queued, dropped with a line when the queue is full; a closed queue closes
// the entry.
void offer_result(const LinkedSearchTable& table, LinkedSearchTable::Entry& entry, std::string_view text,
                  std::string_view source) {
  auto payload = protocol::encode_text(text, entry.encoding);
  if (!payload) return;
  auto frame = protocol::encode_frame(protocol::Message{kSearchResult, std::move(*payload)}, table.max_payload());
  if (!frame) return;
  auto queued = entry.results.try_send(std::move(*frame));
  if (queued) {
    entry.remote_sent = saturating_increment(entry.remote_sent);
  } else if (queued.error() == runtime::QueueError::Full) {
    observability::write_event_line("BRELLIX_{}_SEARCH_DEGRADED error_id=result-client-queue-full", source);
  } else {
    entry.closed = entry.local_done = true;
    observability::write_event_line("BRELLIX_{}_SEARCH_DEGRADED error_id=result-client-queue-closed", source);
  }
}

}  // namespace

std::optional<LinkedSearchTable::Opened> LinkedSearchTable::open(const std::string& name_key,
                                                                 std::optional<registry::SessionKey> session,
                                                                 protocol::Encoding encoding, std::uint64_t remote_allowance) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(kSearchResultQueueCapacity);
  auto end_slot = sender.try_reserve();
  if (!end_slot) return std::nullopt;
  auto [removed_sender, removed_receiver] = runtime::make_bounded_queue<char>(1);
  std::lock_guard lock(mutex_);
  if (entries_.contains(name_key)) return std::nullopt;
  Entry entry(sender, std::move(removed_sender));
  entry.request_id = ++sequence_;
  entry.end_slot.emplace(std::move(*end_slot));
  entry.session = std::move(session);
  entry.remote_allowance = remote_allowance;
  entry.encoding = encoding;
  const auto id = entry.request_id;
  entries_.emplace(name_key, std::move(entry));
  return Opened{id, std::move(sender), std::move(receiver), std::move(removed_receiver)};
}

void LinkedSearchTable::remove_locked(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.end_slot) {
    if (auto frame = end_frame(max_payload_)) std::move(*it->second.end_slot).send(std::move(*frame));
  }
  entries_.erase(it);
}

void LinkedSearchTable::finish(const std::string& name_key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name_key);
  if (it != entries_.end() && finishable(it->second)) remove_locked(it);
}

bool LinkedSearchTable::close_out(const std::string& name_key, std::uint64_t request_id) {
  return take_out(name_key, request_id).has_value();
}

std::optional<std::vector<GuildRequest>> LinkedSearchTable::take_out(const std::string& name_key,
                                                                     std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name_key);
  if (it == entries_.end() || it->second.request_id != request_id) return std::nullopt;
  std::vector<GuildRequest> awaited(it->second.expected_guild.begin(), it->second.expected_guild.end());
  remove_locked(it);
  return awaited;
}

std::optional<std::uint64_t> LinkedSearchTable::open_for_guild(const std::string& name_key,
                                                               ResultQueueSender results,
                                                               std::uint64_t remote_allowance) {
  auto [removed_sender, removed_receiver] = runtime::make_bounded_queue<char>(1);
  std::lock_guard lock(mutex_);
  if (entries_.contains(name_key)) return std::nullopt;
  Entry entry(std::move(results), std::move(removed_sender));
  entry.request_id = ++sequence_;
  entry.remote_allowance = remote_allowance;
  entry.encoding = protocol::Encoding::Utf8;
  const auto id = entry.request_id;
  entries_.emplace(name_key, std::move(entry));
  return id;
}

bool LinkedSearchTable::pending(const std::string& name_key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(name_key);
}

void LinkedSearchTable::on_routes_lost(const std::vector<std::uint32_t>& route_ids) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    std::size_t taken = 0;
    for (auto route : route_ids) taken += it->second.expected_servers.erase(route);
    auto current = it++;
    if (taken > 0 && finishable(current->second)) remove_locked(current);
  }
}

void LinkedSearchTable::close_all() {
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) remove_locked(entries_.begin());
}

ResultQueueReceiver reply_too_many_pending(settings::ProtocolLocale locale, protocol::Encoding encoding,
                                           std::uint64_t max_payload) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(2);
  if (auto frame = protocol::error_text_frame(texts::lookup_protocol_text(texts::Key::PENDING_SEARCHES, locale),
                                              encoding, max_payload)) {
    (void)sender.try_send(std::move(*frame));
  }
  if (auto frame = end_frame(max_payload)) (void)sender.try_send(std::move(*frame));
  return std::move(receiver);
}

std::optional<std::string> prefix_with_requester(std::string_view name, std::string_view payload) {
  auto encoded = encoding::encode_cp932(name);
  if (!encoded) return std::nullopt;
  std::string out = std::move(*encoded);
  out.push_back(' ');
  out.append(payload);
  return out;
}

runtime::Awaitable<void> send_link_search_end(std::shared_ptr<LinkedServersPort> links, std::uint32_t route_id,
                                              std::uint64_t generation, std::string requester) {
  auto name = encoding::encode_cp932(requester);
  if (!name) co_return;
  bool sent = false;
  if (links) {
    auto send = links->send_route_message(route_id, generation,
                                          protocol::Message{kLinkedSearchEnd, protocol::SharedBytes::copy_of(*name)});
    sent = co_await std::move(send);
  }
  if (!sent) observability::write_event_line("BRELLIX_LINK_SEARCH_DEGRADED error_id=remote-terminal-queue-unavailable");
}

std::optional<ResultQueueReceiver> start_linked_search(
    const BrokeringContext& context, const std::shared_ptr<LinkedSearchTable>& table, LinkedSearchRequest request,
    const std::function<std::optional<ResultQueueReceiver>()>& begin_local, runtime::Clock& clock,
    runtime::TaskSet& tasks) {
  if (request.local_only) return std::nullopt;
  std::optional<protocol::SharedBytes> payload;
  if (auto query = encoding::encode_cp932(request.query)) {
    if (auto prefixed = prefix_with_requester(request.requester_nick, *query)) {
      payload = protocol::SharedBytes::copy_of(*prefixed);
    }
  }
  auto links = payload ? current_links(context) : nullptr;
  // Links with no server behind them would be asked nothing: the search is
  // then answered as a local one, without the relay in between.
  if (links && !links->has_search_routes()) links = nullptr;
  auto guild = context.guild->offers_search() ? context.guild.shared() : nullptr;
  if (!links && !guild) return std::nullopt;
  const auto key = registry::name_key(request.requester_nick);
  if (table->pending(key)) return reply_too_many_pending(context.locale, request.encoding, table->max_payload());
  auto local = begin_local();
  if (!local) return std::nullopt;
  if (!request.remote_search_enabled) return local;
  auto opened = table->open(key, request.session, request.encoding, request.remote_allowance);
  if (!opened) return reply_too_many_pending(context.locale, request.encoding, table->max_payload());
  SearchRelay relay(table, key, opened->request_id, std::move(*local), std::move(opened->results),
                    std::move(opened->removed));
  if (links) relay.link_payload = std::move(payload);
  relay.links = std::move(links);
  relay.guild = std::move(guild);
  relay.requester_nick = request.requester_nick;
  relay.query = request.query;
  relay.encoding = request.encoding;
  relay.show_addresses = request.show_addresses;
  relay.result_limit = request.result_limit;
  relay.route_readiness = request.route_readiness;
  relay.clock = &clock;
  spawn_on_this_worker(tasks, run_search_relay_task(std::move(relay)));
  return std::move(opened->stream);
}

void accept_linked_search_end(LinkedSearchTable& table, std::uint32_t route_id, std::string_view payload) {
  if (payload.empty()) return;
  auto name = encoding::decode_cp932(payload);
  if (!name) return;
  const auto key = registry::name_key(*name);
  bool taken = false;
  table.with_entry(key, std::nullopt, [&](LinkedSearchTable::Entry& entry) {
    taken = entry.expected_servers.erase(route_id) > 0;
  });
  if (taken) table.finish(key);
}

void accept_linked_search_result(LinkedSearchTable& table, std::uint32_t route_id, std::string_view payload) {
  auto [raw_name, raw_rest] = split_linked_result(payload);
  if (raw_name.empty()) return;
  auto name = encoding::decode_cp932(raw_name);
  auto rest = encoding::decode_cp932(raw_rest);
  if (!name || !rest) return;
  const auto key = registry::name_key(*name);
  table.with_entry(key, std::nullopt, [&](LinkedSearchTable::Entry& entry) {
    if (!entry.expected_servers.contains(route_id) || entry.closed) return;
    if (entry.session && !is_session_live(table.registry(), *entry.session)) return;
    if (entry.remote_sent >= entry.remote_allowance) return;
    offer_result(table, entry, *rest, "LINK");
  });
}

namespace {

// Local phase: every item holding a search result (201) goes to the requester,
// waiting for room; the local 202 is left out (the end comes once, later). The
// items already waiting in the local stream go over together, under one look at
// the entry, so that the requester's session finds them side by side and writes
// them in one go. Answers how many went, or nothing once the search ended here.
// kept alive by: run_search_relay_task, whose frame owns the relay and awaits each phase
runtime::Awaitable<std::optional<std::uint64_t>> relay_local_results(SearchRelay& relay) {
  auto& table = *relay.table;
  const auto& key = relay.name_key;
  const auto id = relay.request_id;
  std::uint64_t local_sent = 0;
  enum class Handover { Go, Stop, Finish };
  // Under the table's lock, with the entry still open and its requester
  // still logged in: queues `items` from the front (through `permit` when
  // given, else as many as there is room for) and answers how many it took.
  auto hand_over = [&](std::span<protocol::SharedBytes> items, std::optional<runtime::SlotPermit<protocol::SharedBytes>> permit,
                       std::size_t& taken) {
    Handover outcome = Handover::Go;
    bool stale = false;
    bool gone = !table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) {
      if (entry.closed) {
        stale = true;
        return;
      }
      if (entry.session && !is_session_live(table.registry(), *entry.session)) {
        entry.closed = entry.local_done = true;
        outcome = Handover::Finish;
        return;
      }
      if (permit) {
        std::move(*permit).send(std::move(items.front()));
        taken = 1;
      } else if (auto some = relay.results.try_send_some(items)) {
        taken = *some;
      } else {
        entry.closed = entry.local_done = true;
        outcome = Handover::Finish;
        return;
      }
      for (std::size_t i = 0; i < taken; ++i) local_sent = saturating_increment(local_sent);
    });
    if (gone || stale) return Handover::Stop;
    return outcome;
  };
  std::vector<protocol::SharedBytes> batch;
  bool stream_ended = false;
  while (!stream_ended) {
    auto next = relay.local_stream.receive();
    auto item = co_await std::move(next);
    if (!item) break;
    batch.clear();
    if (has_result_frame(*item)) batch.push_back(std::move(*item));
    for (;;) {
      auto more = relay.local_stream.try_receive();
      if (!more) {
        stream_ended = more.error() == runtime::QueueError::Closed;
        break;
      }
      if (has_result_frame(*more)) batch.push_back(std::move(*more));
    }
    std::size_t handed = 0;
    while (handed < batch.size()) {
      std::size_t taken = 0;
      auto outcome = hand_over(std::span(batch).subspan(handed), std::nullopt, taken);
      handed += taken;
      if (outcome == Handover::Go && handed < batch.size()) {
        // The requester's queue is full: wait for room for the next item.
        auto reserve = relay.results.reserve();
        auto permit = co_await std::move(reserve);
        if (!permit) {
          table.with_entry(key, id, [](LinkedSearchTable::Entry& entry) { entry.closed = entry.local_done = true; });
          outcome = Handover::Finish;
        } else {
          taken = 0;
          outcome = hand_over(std::span(batch).subspan(handed), std::move(*permit), taken);
          handed += taken;
        }
      }
      if (outcome == Handover::Stop) co_return std::nullopt;
      if (outcome == Handover::Finish) {
        table.finish(key);
        co_return std::nullopt;
      }
    }
  }

  co_return local_sent;
}

// The local search is done: the links and peers may send what room its
// results left. False once the search ended here.
bool leave_room_for_remote(SearchRelay& relay, std::uint64_t local_sent) {
  auto& table = *relay.table;
  const auto& key = relay.name_key;
  const auto id = relay.request_id;
  std::uint64_t room = 0;
  bool closed = false;
  bool gone = !table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) {
    if (entry.closed) {
      closed = true;
      return;
    }
    entry.local_done = true;
    room = relay.result_limit > local_sent ? relay.result_limit - local_sent : 0;
    entry.remote_allowance = std::min(entry.remote_allowance, room);
    if (room == 0) entry.expected_servers.clear();
  });
  if (gone || closed) return false;
  if (room == 0) {
    table.finish(key);
    return false;
  }
  return true;

}

// What the links and the guild peers are asked.
struct RemoteAsk {
  LinkedServersPort::SearchBroadcast broadcast;
  // The routes expected to answer 8019.
  std::set<std::uint32_t> expected;
  std::vector<GuildRequest> asked;
  std::optional<runtime::QueueReceiver<GuildQueryEvent>> events;
};

// Request phase: the search goes to every synchronised link; every server
// of the topology is expected to answer 8019 on its own route. The guild
// peers are asked with what room the links leave.
RemoteAsk ask_remote_servers(SearchRelay& relay) {
  auto& table = *relay.table;
  const auto& key = relay.name_key;
  const auto id = relay.request_id;
  RemoteAsk ask;
  if (relay.links && relay.link_payload) {
    ask.broadcast = relay.links->broadcast_search_to_links(protocol::Message{kSearchRequest, *relay.link_payload});
    for (auto route : ask.broadcast.route_ids) {
      if (relay.route_readiness && relay.links->route_not_ready(route)) continue;
      ask.expected.insert(route);
    }
  }
  if (relay.guild) {
    std::uint64_t allowance = 0;
    table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) { allowance = entry.remote_allowance; });
    auto [sender, receiver] = runtime::make_unbounded_queue<GuildQueryEvent>();
    ask.asked = relay.guild->request_guild_search(
        relay.requester_nick, relay.query,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(allowance, std::numeric_limits<std::uint32_t>::max())),
        std::move(sender));
    ask.events.emplace(std::move(receiver));
  }
  return ask;
}

// The entry expects the routes and the guild requests asked; false once the
// search ended here (the entry closed meanwhile, or nobody was asked).
bool expect_remote_answers(SearchRelay& relay, const RemoteAsk& ask) {
  auto& table = *relay.table;
  const auto& key = relay.name_key;
  const auto id = relay.request_id;
  bool closed = false;
  bool gone = !table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) {
    if (entry.closed) {
      closed = true;
      return;
    }
    entry.expected_servers = ask.expected;
    entry.expected_guild = std::set<GuildRequest>(ask.asked.begin(), ask.asked.end());
  });
  if (gone || closed) {
    if (relay.guild && !ask.asked.empty()) relay.guild->end_remote_requests(ask.asked);
    return false;
  }
  if (ask.expected.empty() && ask.asked.empty()) {
    table.finish(key);
    return false;
  }
  return true;
}

// kept alive by: run_search_relay_task, whose frame owns the relay and the ask and awaits this call
runtime::Awaitable<void> send_search_to_links(SearchRelay& relay, RemoteAsk& ask) {
  if (!ask.expected.empty()) {
    for (auto& delivery : ask.broadcast.deliveries) {
      auto send = relay.links->send_route_message(delivery.route_id, delivery.generation, std::move(delivery.message));
      (void)co_await std::move(send);
    }
  }
}

// Collect phase: the links' answers come through the intake, the guild
// peers' through the event queue; the wait ends when the entry is removed
// (nothing awaited any more), at the deadline, or, once the peers are all
// done, at the deadline still while links may answer.
// kept alive by: run_search_relay_task, whose frame owns the relay and the ask and awaits this call
runtime::Awaitable<void> collect_remote_results(SearchRelay& relay, RemoteAsk& ask) {
  auto& table = *relay.table;
  const auto& key = relay.name_key;
  const auto id = relay.request_id;
  const auto deadline = relay.clock->now() + kLinkResponseWindow;
  auto& events = ask.events;
  bool collecting = events.has_value();
  std::set<GuildRequest> open_here(ask.asked.begin(), ask.asked.end());
  while (collecting) {
    auto next = next_guild_event(*relay.clock, deadline, *events, &relay.removed);
    auto woke = co_await std::move(next);
    if (woke.kind != GuildWait::Kind::Event) {
      collecting = false;
      if (woke.kind == GuildWait::Kind::Ended) {
        auto removed = relay.removed.receive();
        auto rest = runtime::with_deadline(*relay.clock, deadline, std::move(removed));
        (void)co_await std::move(rest);
      }
      continue;
    }
    if (auto* result = std::get_if<GuildSearchResult>(&*woke.event)) {
      table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) {
        if (entry.closed || !entry.expected_guild.contains(result->request)) return;
        if (entry.session && !is_session_live(table.registry(), *entry.session)) return;
        if (entry.remote_sent >= entry.remote_allowance || !result->owner.display_name) return;
        SearchRecord record = result->entry;
        record.nick = *result->owner.display_name;
        if (!relay.show_addresses) record.address = 0;
        offer_result(table, entry, format_search_record(record), "GUILD");
      });
    } else if (auto* ended = std::get_if<GuildRequestEnd>(&*woke.event)) {
      open_here.erase(ended->request);
      table.with_entry(key, id, [&](LinkedSearchTable::Entry& entry) { entry.expected_guild.erase(ended->request); });
      table.finish(key);
    }
  }
  if (!events) {
    auto removed = relay.removed.receive();
    auto wait = runtime::with_deadline(*relay.clock, deadline, std::move(removed));
    (void)co_await std::move(wait);
  }
  // Whoever removes the entry sends the search end (202); peers still answering
  // are told to stop. An entry removed elsewhere (finished, or closed at stop)
  // leaves the task's own requests to end.
  auto awaited = table.take_out(key, id);
  if (relay.guild) {
    auto remaining = awaited ? std::move(*awaited) : std::vector<GuildRequest>(open_here.begin(), open_here.end());
    if (!remaining.empty()) relay.guild->end_remote_requests(remaining);
  }
}

}  // namespace

runtime::Awaitable<void> run_search_relay_task(SearchRelay relay) {
  auto local = relay_local_results(relay);
  auto local_sent = co_await std::move(local);
  if (!local_sent) co_return;
  if (!leave_room_for_remote(relay, *local_sent)) co_return;
  auto ask = ask_remote_servers(relay);
  if (!expect_remote_answers(relay, ask)) co_return;
  auto sending = send_search_to_links(relay, ask);
  co_await std::move(sending);
  auto collecting = collect_remote_results(relay, ask);
  co_await std::move(collecting);
}

}  // namespace brellix::features
