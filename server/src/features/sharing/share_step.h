// The share family of client messages (100, 102, 110, 200, 211, 870, 9274,
// 10300): the step that runs one message through every gate before
// sharing, searching and browsing and hands list changes to the session's
// share spool and searches to the query gate, and the runner that the
// executor awaits for a command of one message or a batch. The runner
// answers every command with exactly one reply stream, and every search
// with a stream that ends in a search end (202), every browse with one that
// ends in a browse end (213).
// Run in the command's task; a batch's messages run one after the other.
// No lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/channels/channels.h"
#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/reply_stream.h"
#include "features/command/share_identity.h"
#include "features/search/search.h"
#include "features/sharing/share_sweep.h"
#include "persistence/accounts/filename_blocklist.h"
#include "protocol/frame.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/login.h"
#include "session_command/session_command.h"
#include "shares/share_runtime.h"
#include "support/shared_handle.h"
#include "protocol/text_payload.h"

namespace brellix::observability {
struct ActivityCounters;
}

namespace brellix::features {

struct Execution;  // features/command/execution.h
struct PlainCall;  // features/command/execution.h

class LinkedShareQueryService;

class ShareTotalsReader;

// The share store's session behind a logged-in terminal: what a login
// opens (registered under the terminal's share identity) and what the share
// step spools into. Dropping it while registered removes its shares.
// With `tracking`, the session is known to the minimum-share sweep's
// tables while it lives: its batches in flight count as pending, and its
// end forgets it there, under the terminal key its share identity is made
// of (every logged-in session keeps one, with that key only once).
class StoreShareSession : public session_command::ShareSession {
 public:
  explicit StoreShareSession(shares::ShareSessionHandle handle,
                             std::shared_ptr<features::ShareTrackingTables> tracking = nullptr)
      : tracking_(std::move(tracking)), handle_(std::move(handle)) {}
  StoreShareSession(const StoreShareSession&) = delete;
  StoreShareSession& operator=(const StoreShareSession&) = delete;
  // The handle goes first, releasing the session's shares; the sweep's
  // tables forget the session after it.
  ~StoreShareSession() override;

  shares::ShareSessionHandle& handle() { return handle_; }
  const shares::ShareSessionHandle& handle() const { return handle_; }
  // The terminal key the session is registered under.
  registry::SessionKey terminal_key() const;
  // Counts one batch as pending in the sweep's upload table until the
  // returned handle goes; counts nothing for a session the sweep does not
  // track.
  session_command::SharePendingHandle begin_pending_upload(bool with_additions) const;

 private:
  // Without tables it tracks nothing: held in place, not in an optional, as
  // every logged-in session keeps one.
  features::ShareTracking tracking_;
  shares::ShareSessionHandle handle_;
};
// With its shared count beside it, the block stays within 64 bytes.
static_assert(sizeof(StoreShareSession) <= 5 * sizeof(void*));

// What the share step works with beside the command runtime: built once by
// bootstrap in one designated initializer, so a member left out does not
// compile; the three `std::optional` members are absent exactly when the
// run's share store did not open (the server then runs without shares).
struct ShareStepServices {
  features::ShareQueryGate gate;
  // The hash finds' starter over the share store; absent: 9274 gets only
  // its end line.
  std::optional<support::SharedHandle<features::LocalShareQueryStarter>> hash_starter;
  // Force-enter state, channels (the membership gate and autojoin joins) and
  // the blocking pool.
  ChannelEntryServices entry;
  // Absent: the share feature is unavailable.
  std::optional<support::SharedHandle<shares::ShareRuntime>> share_runtime;
  // The run-time filename rules (the list exists whether or not its
  // matching is switched on).
  support::SharedHandle<const persistence::FilenameBlockList> filename_rules;
  // Blocked files are kept (not counted) for sessions of levels 0 to 2 and
  // of levels 3 to 5.
  bool keep_blocked_low_levels;
  bool keep_blocked_high_levels;
  // The minimum-share sweep's tables: an add restarts its session's entry.
  support::SharedHandle<features::ShareTrackingTables> share_tracking;
  // Where searches and browses are counted.
  support::SharedHandle<observability::ActivityCounters> activity;
  // Browses of users who are not online here go through it first: a linked
  // server's user over its link, a guild peer's user at its peer. Expired
  // or empty: every browse goes to the gate.
  std::weak_ptr<LinkedShareQueryService> linked_queries;
  // What a user's live terminals share (the point share block); absent:
  // the block counts no files.
  std::optional<support::SharedHandle<ShareTotalsReader>> share_totals;
};

// The session's latest share activity (Unix seconds) in the share-change
// table; a new entry starts then.
void touch_share_change_entry(features::ShareTrackingTables& tables, const registry::SessionKey& key,
                              std::int64_t now_unix);

struct ShareStepInput {
  protocol::Message message;
  registry::SessionKey key;
  std::shared_ptr<session_command::ShareSession> share_session;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// Failed: the step ended without an answer (the runner answers the end
// frame); completed with or without a stream otherwise.
struct ShareStepResult {
  bool completed = false;
  std::optional<features::ReplyStream> stream;
  bool ends_elsewhere = false;  // as the search hook's answer says
  // The stream's last frame is its end frame whatever happens (a query
  // started through the gate that closes its own stream).
  bool closes_with_end = false;
  // A search answered in the caller's frame: its frames, the end frame
  // last, in place of a stream.
  std::optional<std::vector<protocol::SharedBytes>> frames = std::nullopt;
};

runtime::Awaitable<ShareStepResult> run_share_command(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the services and awaits this call
    const ShareStepServices& services, ShareStepInput input);

// A search (200): a search end (202); a browse (211): the browse end (213)
// echoing the payload; a hash find (9274): the "end <root> 0" hash reply
// (9275), no frame for a payload that names no root; otherwise no frame.
features::ReplyStream build_fallback_reply(const protocol::Message& message, std::uint64_t max_payload);

// A search (200) as a plain call in the reader's frame, when no step before
// its query waits (no consent check, the point share block and the points
// charge known from cached settings): the same steps as `run_share_event`
// takes, with the query answered in place when it needs no wait. Its
// frames; or the reply stream of one that goes on in a task (the rest of
// its query, the linked servers' part, a notice), ending in its search end
// as the runner's reply does. Nothing, with `command` left as it was, for a
// search that must run in the command's task.
// The search row's plain-call form (features/sharing/sharing_messages.h).
std::optional<session_command::DirectRun> run_search_direct(PlainCall call, session_command::SessionCommand& command);

// The share rows' handler (features/sharing/sharing_messages.h): the command
// through `run_share_event` on the executor's share step.
runtime::Awaitable<session_command::CommandEnd> run_client_message(Execution execution,
                                                                   session_command::SessionCommand command);

// Share messages: `message` and then `share_batch`, through the step; ends
// with the share reply.
runtime::Awaitable<session_command::CommandEnd> run_share_event(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the services and awaits this call
    const ShareStepServices& services, session_command::SessionCommand command);

}  // namespace brellix::features
