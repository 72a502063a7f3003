#include "features/search/guild_peer_queries.h"

#include <algorithm>
#include <utility>

#include "features/search/linked_share_service.h"
#include "registry/session_key.h"
#include "runtime/select.h"

namespace brellix::features {

namespace {

constexpr std::uint8_t kEndNoBackend = 3;

// Requests of users that peers report are not passed on to further peers.
bool may_request(GuildService& guild, std::string_view requester) {
  if (!is_valid_guild_token(requester)) return false;
  return guild.presence_contains(registry::name_key(requester)) == PresenceAnswer::Absent;
}

}  // namespace

// --- this server's requests ------------------------------------------------

std::vector<GuildRequest> send_guild_search(GuildService& guild, std::string_view requester, std::uint32_t max_count,
                                            std::string_view query,
                                            runtime::UnboundedSender<GuildQueryEvent> sink) {
  if (max_count == 0 || !may_request(guild, requester)) return {};
  return guild.open_peer_requests(
      GuildSearchAsk{std::string(requester), std::min(max_count, kGuildSearchCountCap), std::string(query)},
      std::move(sink));
}

std::optional<GuildRequest> send_guild_browse(GuildService& guild, std::string_view requester,
                                              std::uint32_t max_count, std::string_view peer,
                                              std::string_view target_nick,
                                              runtime::UnboundedSender<GuildQueryEvent> sink) {
  if (max_count == 0 || !may_request(guild, requester)) return std::nullopt;
  auto made = guild.open_peer_requests(
      GuildBrowseAsk{std::string(requester), max_count, std::string(peer), std::string(target_nick)}, std::move(sink));
  if (made.empty()) return std::nullopt;
  return made.front();
}

// --- a peer's requests ----------------------------------------------------

namespace {

enum class Step : std::uint8_t { Cancelled, Deadline, Item, Ended };

// True once the request is withdrawn: the signal is raised or its sender
// (the served entry) is gone.
bool cancelled(runtime::WatchReceiver<bool>& cancel) {
  auto changed = cancel.has_changed();
  return !changed || cancel.borrow();
}

// The next item of a stream unless the request is withdrawn or the
// deadline passes first; the signal is looked at first.
template <typename Receiver, typename Item>
runtime::Awaitable<Step> next_item(
    // kept alive by: the serving task, which holds the guild service and awaits this call
    GuildService& guild,
    // kept alive by: the serving task, which owns the signal, the stream and the item and awaits this call
    runtime::WatchReceiver<bool>& cancel, runtime::SteadyTime deadline,
    // kept alive by: the serving task, which owns the stream and awaits this call
    Receiver& stream,
    // kept alive by: the serving task, which owns the item and awaits this call
    std::optional<Item>& item) {
  Step step = Step::Ended;
  bool waiting = true;
  while (waiting) {
    if (cancelled(cancel)) {
      step = Step::Cancelled;
      break;
    }
    auto on_cancel = [](auto&&) { return std::optional<Step>(Step::Cancelled); };
    auto on_deadline = [](std::monostate) { return std::optional<Step>(Step::Deadline); };
    auto on_item = [&item](auto&& got) {
      if (!got) return std::optional<Step>(Step::Ended);
      item.emplace(std::move(*got));
      return std::optional<Step>(Step::Item);
    };
    auto wait = runtime::select(runtime::branch(cancel.changed_source(), on_cancel),
                                runtime::branch(runtime::deadline(guild.clock(), deadline), on_deadline),
                                runtime::branch(stream.source(), on_item));
    step = co_await std::move(wait);
    // A change of the signal to false is no withdrawal: wait again.
    waiting = step == Step::Cancelled && !cancelled(cancel);
  }
  co_return step;
}

// Streams the items under the result budget until `max_count` were queued,
// the stream ends or the deadline passes; none once withdrawn, else the
// count queued.
template <typename Item, typename Receiver>
runtime::Awaitable<std::optional<std::uint32_t>> stream_results(
    // kept alive by: the serving task, which holds the guild service and awaits this call
    GuildService& guild,
    // kept alive by: the serving task, which owns the input and awaits this call
    GuildServeInput& input, runtime::SteadyTime deadline,
    // kept alive by: the serving task, which owns the name and awaits this call
    const std::string& server,
    // kept alive by: the serving task, which owns the stream and awaits this call
    Receiver& stream) {
  std::uint32_t sent = 0;
  bool going = true;
  bool withdrawn = false;
  while (going && sent < input.query.max_count) {
    std::optional<Item> item;
    auto step = co_await next_item(guild, input.cancel, deadline, stream, item);
    if (step == Step::Cancelled) {
      withdrawn = true;
      going = false;
    } else if (step != Step::Item) {
      going = false;
    } else if (guild.queue_served_result(input.request, server, GuildServedResult{std::move(*item)})) {
      ++sent;
    }
  }
  if (withdrawn) co_return std::nullopt;
  co_return sent;
}

}  // namespace

runtime::Awaitable<void> serve_guild_peer_query(std::shared_ptr<GuildService> guild, GuildServeInput input) {
  const auto start = guild->clock().now();
  const auto deadline = start + kGuildServeTotal;
  const auto backend_deadline = start + (kGuildServeTotal - kGuildServeMargin);
  const std::string result_server = guild->read_local_guild_identity().server_name;
  auto queries = guild->share_queries();
  const std::string target = input.query.subject;
  GuildShareRequest request{input.requester, input.query.subject, input.requester_label, backend_deadline,
                            input.query.max_count};

  if (!input.query.browse) {
    if (!queries) {
      guild->finish_served_request(input.request, GuildServedSearchEnd{kEndNoBackend, 0});
      co_return;
    }
    auto answer = queries->serve_guild_search(std::move(request));
    if (cancelled(input.cancel)) co_return;
    if (!answer) {
      guild->finish_served_request(input.request, GuildServedSearchEnd{answer.error(), 0});
      co_return;
    }
    auto sent = co_await stream_results<SearchRecord>(*guild, input, deadline, result_server, *answer);
    if (sent) guild->finish_served_request(input.request, GuildServedSearchEnd{0, *sent});
    co_return;
  }

  if (!queries) {
    guild->finish_served_request(input.request, GuildServedBrowseEnd{kEndNoBackend, target, 0});
    co_return;
  }
  auto asked = queries->serve_guild_browse(std::move(request));
  auto answer = co_await std::move(asked);
  queries.reset();
  if (cancelled(input.cancel)) co_return;
  if (!answer) {
    guild->finish_served_request(input.request, GuildServedBrowseEnd{answer.error(), target, 0});
    co_return;
  }
  auto sent = co_await stream_results<BrowseRecord>(*guild, input, deadline, result_server, answer->entries);
  if (!sent) co_return;
  std::optional<GuildBrowseEnd> completion;
  auto step = co_await next_item(*guild, input.cancel, deadline, answer->end, completion);
  if (step == Step::Cancelled) co_return;
  if (step == Step::Item) {
    guild->finish_served_request(input.request, GuildServedBrowseEnd{0, completion->first, completion->second});
  } else {
    guild->finish_served_request(input.request, GuildServedBrowseEnd{0, target, 0});
  }
}

}  // namespace brellix::features
