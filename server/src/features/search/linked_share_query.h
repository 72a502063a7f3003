// Searches that reach beyond this server: one pending linked search per user
// name key, the relay task that passes the local results to the requester,
// floods the search to the linked servers and closes it with exactly one search
// end (202), and the intake of the linked servers' answers (8018 one result,
// 8019 that server is done) and of link loss.
//
// Exactly one end frame: each entry holds a slot reserved in the requester's
// result queue when the search began; whoever removes the entry (under the
// table's mutex) sends the search end (202) through that slot. The mutex is
// held only for map work and that hand-over, never across a wait. The entry's
// request id guards every access of the relay task against a newer search of
// the same user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/command/brokering_context.h"
#include "features/search/share_query.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task_set.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"

namespace brellix::features {

using ResultQueueReceiver = runtime::QueueReceiver<protocol::SharedBytes>;

// How long a linked search waits for answers from outside.
inline constexpr std::chrono::seconds kLinkResponseWindow{90};

inline constexpr std::uint16_t kLinkedSearchResult = 8018;
inline constexpr std::uint16_t kLinkedSearchEnd = 8019;

class LinkedSearchTable {
 public:
  struct Entry {
    Entry(ResultQueueSender result_sender, runtime::BoundedSender<char> removed_sender)
        : results(std::move(result_sender)), removed(std::move(removed_sender)) {}
    std::uint64_t request_id = 0;
    std::optional<runtime::SlotPermit<protocol::SharedBytes>> end_slot;
    ResultQueueSender results;
    std::optional<registry::SessionKey> session;  // none: no session check
    std::set<std::uint32_t> expected_servers;
    std::set<GuildRequest> expected_guild;  // guild answers still awaited
    std::uint64_t remote_sent = 0;
    std::uint64_t remote_allowance = 0;
    protocol::Encoding encoding = protocol::Encoding::Cp932;
    bool local_done = false;
    bool closed = false;  // set together with local_done
    // Dropped with the entry: wakes the relay task waiting for the deadline.
    runtime::BoundedSender<char> removed;
  };

  // `registry` checks that a requester is still the session that searched.
  LinkedSearchTable(std::shared_ptr<registry::SessionRegistry> registry, std::uint64_t max_payload)
      : registry_(std::move(registry)), max_payload_(max_payload) {}

  registry::SessionRegistry& registry() const { return *registry_; }
  std::uint64_t max_payload() const { return max_payload_; }

  struct Opened {
    std::uint64_t request_id = 0;
    ResultQueueSender results;       // the requester's result queue
    ResultQueueReceiver stream;      // what the requester's command processing reads
    runtime::QueueReceiver<char> removed;  // ends when the entry is removed
  };
  // Registers the user's linked search, its result queue (64) with the end
  // slot reserved; none when a search of that name key is still pending.
  std::optional<Opened> open(const std::string& name_key, std::optional<registry::SessionKey> session,
                             protocol::Encoding encoding, std::uint64_t remote_allowance);

  // Ends the search of `name_key` when its local part is done and nothing is
  // awaited any more: the search end (202) goes through its end slot and the
  // entry goes.
  void finish(const std::string& name_key);

  // Removes the entry of that key and request id whatever it awaits, sending
  // its search end (202); false when it was gone already.
  bool close_out(const std::string& name_key, std::uint64_t request_id);
  // The same, answering the guild requests it still awaited; none when it
  // was gone already.
  std::optional<std::vector<GuildRequest>> take_out(const std::string& name_key, std::uint64_t request_id);

  // Registers a search made for a guild peer's requester: no end slot, no
  // session check, results as UTF-8 201 frames into `results`. None when a
  // search of that name key is pending; else its request id.
  std::optional<std::uint64_t> open_for_guild(const std::string& name_key, ResultQueueSender results,
                                              std::uint64_t remote_allowance);

  bool pending(const std::string& name_key) const;

  // Runs `work` on the entry of that key and request id (any id when none)
  // under the table's mutex; false when there is no such entry. `work` must
  // not wait.
  template <typename Work>
  bool with_entry(const std::string& name_key, std::optional<std::uint64_t> request_id, Work&& work) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name_key);
    if (it == entries_.end() || (request_id && it->second.request_id != *request_id)) return false;
    work(it->second);
    return true;
  }

  // Takes the lost routes out of every entry and finishes those that then
  // await nothing more.
  void on_routes_lost(const std::vector<std::uint32_t>& route_ids);

  // At stop: ends every search (each requester gets its search end, 202), which
  // also ends their relay tasks' waits.
  void close_all();

 private:
  // Under the mutex: removes the entry, sending its end frame.
  void remove_locked(std::unordered_map<std::string, Entry>::iterator it);
  static bool finishable(const Entry& entry) {
    return entry.local_done && entry.expected_servers.empty() && entry.expected_guild.empty();
  }

  std::shared_ptr<registry::SessionRegistry> registry_;
  std::uint64_t max_payload_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t sequence_ = 0;
};

// The answer to a search while the user's previous linked search is pending:
// 404 with the too-many-pending-searches text, then an empty search end (202).
ResultQueueReceiver reply_too_many_pending(settings::ProtocolLocale locale, protocol::Encoding encoding, std::uint64_t max_payload);

// The inputs of one relay task.
struct SearchRelay {
  SearchRelay(std::shared_ptr<LinkedSearchTable> search_table, std::string key, std::uint64_t id,
              ResultQueueReceiver local, ResultQueueSender result_sender, runtime::QueueReceiver<char> removed_signal)
      : table(std::move(search_table)),
        name_key(std::move(key)),
        request_id(id),
        local_stream(std::move(local)),
        results(std::move(result_sender)),
        removed(std::move(removed_signal)) {}

  std::shared_ptr<LinkedSearchTable> table;
  std::string name_key;
  std::uint64_t request_id = 0;
  ResultQueueReceiver local_stream;  // the local search's frames
  ResultQueueSender results;         // the requester's result queue
  runtime::QueueReceiver<char> removed;
  std::optional<protocol::SharedBytes> link_payload;  // CP932 "requester query"; none: links left out
  std::shared_ptr<LinkedServersPort> links;  // none: no link service
  std::shared_ptr<GuildPort> guild;          // none: no peer offers searching
  std::string requester_nick;
  std::string query;   // UTF-8, for the guild peers
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool show_addresses = false;  // guild results show the owner's address
  std::uint64_t result_limit = 0;
  bool route_readiness = true;  // leave out servers that are not ready yet
  runtime::Clock* clock = nullptr;
};

// Relays the local results (waiting for room), then, with room left, floods the
// search to the links, asks the guild peers and relays their results, and waits
// until every server of the topology has answered 8019 and every peer has ended
// its answer, or the window has passed; the requester gets exactly one search
// end (202), and peers still answering get a request end (9043).
runtime::Awaitable<void> run_search_relay_task(SearchRelay relay);

// A local user's search that may reach beyond this server.
struct LinkedSearchRequest {
  std::string requester_nick;
  std::optional<registry::SessionKey> session;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::string query;  // UTF-8
  bool local_only = false;  // the query has a LOCAL term
  bool remote_search_enabled = true;
  std::uint64_t result_limit = 0;
  std::uint64_t remote_allowance = 0;
  bool route_readiness = true;
  bool show_addresses = false;  // the requester may see users' addresses
};

// Starts the local search (`begin_local`: none when no search was started)
// and, when links or guild peers may add to it, the relay task in `tasks`.
// Answers the stream the requester's command processing writes out, or none
// when not handled (the caller then runs the search on its own): a LOCAL
// query, neither a link service with another server in its topology nor a
// guild peer offering searching, or no local search started. A user whose previous linked search is pending gets
// the too-many-pending answer.
std::optional<ResultQueueReceiver> start_linked_search(
    const BrokeringContext& context, const std::shared_ptr<LinkedSearchTable>& table, LinkedSearchRequest request,
    const std::function<std::optional<ResultQueueReceiver>()>& begin_local, runtime::Clock& clock,
    runtime::TaskSet& tasks);

// A linked server's 8019 for one of our requesters, arriving on the route of
// the server that is done.
void accept_linked_search_end(LinkedSearchTable& table, std::uint32_t route_id, std::string_view payload);

// A linked server's 8018: one search result (201) for one of our requesters.
void accept_linked_search_result(LinkedSearchTable& table, std::uint32_t route_id, std::string_view payload);

// The CP932 requester name, one space, the payload; none when the name is
// not CP932-encodable.
std::optional<std::string> prefix_with_requester(std::string_view name, std::string_view payload);

// Sends 8019 for `requester` to the link of that route; writes the
// remote-terminal-queue-unavailable line when it cannot.
runtime::Awaitable<void> send_link_search_end(std::shared_ptr<LinkedServersPort> links, std::uint32_t route_id,
                                              std::uint64_t generation, std::string requester);

}  // namespace brellix::features
