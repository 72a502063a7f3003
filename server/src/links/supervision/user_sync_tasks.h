// Local user changes that reach the running links outside the user
// lifecycle: a user's record sent again to the links whose dialect carries
// what changed, and the three long-running tasks that do so for committed
// consent changes (extension links: the record carries the consent state),
// point balance changes (point-carrying links: the record of a user online
// here, an 8017 for a user of a linked server whose account is known here
// under the same credential) and registered-account changes (extension
// links, while the link settings synchronise accounts: the account's 8020).
// Each task takes one user name at a time from its unbounded queue, in
// arrival order, until the queue closes or the link runtime is gone; a
// failed item writes its detail and summary lines and is forgotten (the
// links catch up at their next initial synchronisation).
// Threads: the tasks run on the runtime; reads go to the blocking pool; the
// queue senders may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "links/codec/link_writers.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/queue.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/consent_document.h"
#include "support/shared_handle.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::links {

struct LinkRuntime;

// The login-consent settings as the server runs them, read at each
// publication, so that a saved change reaches the next user record.
using ConsentSettingsSource = support::SharedHandle<const std::function<settings::ConsentDocument()>>;

struct UserSyncContext {
  std::weak_ptr<LinkRuntime> runtime;
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;
  // Each published user's record carries the user's login-consent state
  // read with these settings at that moment.
  ConsentSettingsSource consent;
  std::optional<runtime::WatchReceiver<bool>> stop;  // true: the tasks end; none: only the queue ends them
};

enum class UserPublication : std::uint8_t { Sent, NoLink, NotOnline, Failed };

// Whether a link of a dialect `wanted` accepts could take a broadcast now:
// it has a queue and has not ended (it may still be synchronising; what it
// is sent meanwhile waits for its commit).
runtime::Awaitable<bool> any_link_of(std::shared_ptr<LinkRuntime> runtime, std::function<bool(LinkDialect)> wanted);

// Pushes one message per synchronised link of a dialect `wanted` accepts,
// built for that dialect (`build` runs on the table's holder, so it holds
// what it needs by value); false when a message could not be built or a
// link could not take it, true also when there is no such link.
runtime::Awaitable<bool> push_to_dialects(std::shared_ptr<LinkRuntime> runtime, std::function<bool(LinkDialect)> wanted,
                                          std::function<std::optional<protocol::Message>(LinkDialect)> build);

// The user's 8013, built once per dialect and wrapped in 8003 with this
// server's handle, to every link whose dialect `wanted` accepts (held for
// the commit of a link still synchronising). NoLink without such a link (nothing is read),
// NotOnline when the user is not online here.
runtime::Awaitable<UserPublication> publish_online_user(UserSyncContext context, std::string nick,
                                                        std::function<bool(LinkDialect)> wanted);
// The same for users who logged in one after the other, with one blocking
// read for all of them and one pass over the links: on every link their
// 8013s leave in the order given. One outcome per nick, in that order.
runtime::Awaitable<std::vector<UserPublication>> publish_online_users(UserSyncContext context,
                                                                     std::vector<std::string> nicks,
                                                                     std::function<bool(LinkDialect)> wanted);

using UserSyncSender = runtime::UnboundedSender<std::string>;

// A registered account that changed, by name or by id; `recovery_email`:
// the 8020 carries the account's recovery e-mail address ("-" for none).
struct RegisteredSyncRequest {
  persistence::AccountRef account;
  bool recovery_email = false;
};
using RegisteredSyncSender = runtime::UnboundedSender<RegisteredSyncRequest>;

struct UserSyncSenders {
  UserSyncSender consent;
  UserSyncSender points;
  RegisteredSyncSender registered;
};

// Sent: the account's 8020 went to every extension link; Skipped: nothing
// to send (degraded runtime, accounts not synchronised, no extension link,
// no such account); Failed: its lines are written.
enum class RegisteredPublication : std::uint8_t { Sent, Skipped, Failed };
runtime::Awaitable<RegisteredPublication> publish_registered_account(UserSyncContext context,
                                                                     RegisteredSyncRequest request);

// Starts the point, the consent and the registered-account task on `tasks`;
// the senders are the observers' ends of their queues.
UserSyncSenders start_link_user_sync_tasks(UserSyncContext context, runtime::TaskSet& tasks);

}  // namespace brellix::links
