#include "features/search/guild_browse.h"

#include <utility>

#include "features/search/guild_wait.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::features {

namespace {
constexpr std::uint16_t kBrowseEntry = 212;
}  // namespace

void PendingGuildBrowses::insert(const GuildRequest& request) {
  std::lock_guard lock(mutex_);
  entries_.insert(request);
}

bool PendingGuildBrowses::remove(const GuildRequest& request) {
  std::lock_guard lock(mutex_);
  return entries_.erase(request) > 0;
}

namespace {

// Waits for room in the result stream; false when nobody reads it any more.
runtime::Awaitable<bool> put_frame(
    // kept alive by: the relay task, which owns the sender and awaits this call
    ResultQueueSender& results, protocol::Message message, std::uint64_t max_payload) {
  auto frame = protocol::encode_frame(message, max_payload);
  if (!frame) co_return false;
  auto permit = co_await results.reserve();
  if (!permit) co_return false;
  std::move(*permit).send(std::move(*frame));
  co_return true;
}

}  // namespace

runtime::Awaitable<void> run_guild_browse_relay_task(GuildBrowseRelay relay) {
  std::uint32_t delivered = 0;
  std::uint32_t address = 0;
  bool collecting = true;
  while (collecting) {
    auto next = next_guild_event(*relay.clock, relay.deadline, relay.events, nullptr);
    auto woke = co_await std::move(next);
    if (woke.kind == GuildWait::Kind::Deadline) {
      if (auto guild = relay.guild.lock()) guild->end_remote_requests({relay.request});
      collecting = false;
    } else if (woke.kind != GuildWait::Kind::Event) {
      collecting = false;
    } else if (auto* entry = std::get_if<GuildBrowseEntry>(&*woke.event)) {
      if (delivered >= relay.max_entries) continue;
      BrowseRecord record = entry->entry;
      record.nick = relay.browsed_nick;
      auto payload = protocol::encode_text(format_browse_record(record), relay.encoding);
      if (!payload) continue;
      auto put = put_frame(relay.results, protocol::Message{kBrowseEntry, std::move(*payload)}, relay.max_payload);
      if (co_await std::move(put)) ++delivered;
    } else if (auto* ended = std::get_if<GuildRequestEnd>(&*woke.event)) {
      address = ended->address;
      collecting = false;
    }
  }
  if (relay.table->remove(relay.request)) {
    if (auto end = build_guild_browse_end(relay.browsed_nick, relay.show_addresses ? address : 0, relay.encoding)) {
      auto put = put_frame(relay.results, std::move(*end), relay.max_payload);
      (void)co_await std::move(put);
    }
  }
}

LinkedBrowseForward forward_guild_browse(const BrokeringContext& context, const LinkedBrowseRequest& request,
                                         const std::shared_ptr<PendingGuildBrowses>& table, runtime::Clock& clock,
                                         runtime::TaskSet& tasks) {
  LinkedBrowseForward answer;
  auto user = context.guild->find_guild_presence(request.target_nick);
  if (!user) return answer;
  auto requester = context.registry->snapshot_session(request.requester_key);
  if (!requester || !*requester) return answer;
  const protocol::Encoding encoding = (*requester)->login.identity.encoding;
  answer.handled = true;

  auto [sender, receiver] = runtime::make_unbounded_queue<GuildQueryEvent>();
  auto asked = context.guild->request_guild_browse(request.requester_nick, *user, request.browse_limit,
                                                   std::move(sender));
  if (!asked) {
    // The peer cannot be asked: the browse ends at once, empty.
    auto end = build_guild_browse_end(request.target_nick, 0, encoding);
    auto [ends, stream] = runtime::make_bounded_queue<protocol::SharedBytes>(1);
    if (end) {
      if (auto frame = protocol::encode_frame(*end, context.max_payload)) (void)ends.try_send(std::move(*frame));
    }
    answer.stream.emplace(std::move(stream));
    return answer;
  }
  table->insert(*asked);
  auto [results, stream] = runtime::make_bounded_queue<protocol::SharedBytes>(kGuildBrowseStreamCapacity);
  GuildBrowseRelay relay{std::move(results),
                         context.max_payload,
                         request.target_nick,
                         *asked,
                         std::move(receiver),
                         clock.now() + kGuildBrowseWindow,
                         context.guild,
                         table,
                         request.browse_limit,
                         encoding,
                         request.show_addresses,
                         &clock};
  tasks.spawn(run_guild_browse_relay_task(std::move(relay)));
  answer.stream.emplace(std::move(stream));
  return answer;
}

}  // namespace brellix::features
