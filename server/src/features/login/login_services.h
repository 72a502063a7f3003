// What a registered login asks of services that are installed beside the
// executor: the login gate, the clock of the probe of a stale terminal that
// holds the login's name, the share session that an activated login opens,
// and what the login hands on (`LoginReach`): the records of a refused
// unregistered login, the linked servers a login refused for reconnecting
// too fast may be sent to, and the force-enter task of a new session. The
// bootstrap installs one `LoginServices` in the executor's services, built
// with all three.
// Shared by every login task; implementations are safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/channels/channels.h"
#include "features/command/command_runtime.h"
#include "features/command/linked_servers_port.h"
#include "features/command/login_redirect.h"
#include "observability/activity.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/unregistered_notice.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "session_command/login.h"
#include "support/shared_handle.h"

namespace brellix::features {

// Why a share session could not be opened: the share error's word
// ("share-storage-closed", ...) and whether the share side is in a state in
// which no session can be opened at all (then the login is refused).
struct ShareOpenFailure {
  std::string word;
  bool terminal = false;
};

// What the login's share step leaves its session: a share session opened
// at once, or, with `due`, none yet: the session opens its own at its first
// share. Neither: the session has no share side.
struct LoginShareSide {
  std::shared_ptr<session_command::ShareSession> session;
  bool due = false;
};

// What a refused unregistered login leaves beside its refusal
// (features/login/login_unregistered_records.h).
class UnregisteredLoginRecords;

// Runs the force-enter task of a new session, which the login hands over
// once its notices are sent: the task waits until the session's share list
// has settled (or the settling's deadline has passed), commits the session's
// share count, joins the session to the channels of the force-enter rules,
// replays the joins held while it settled, and ends the settling by taking
// the session's entries out of the force-enter tables. The task is spawned,
// never awaited by the login. `settling` is the session's entry in the
// deadline table the login started; `live` is the terminal's open flag.
// The runtime is the login's own, which the task shares and keeps alive: a
// copy would take a count of every service it names, on every login. A task
// given none ends the settling at once.
class ForceEnterLoginTasks {
 public:
  virtual ~ForceEnterLoginTasks() = default;
  virtual void spawn_force_enter_login_task(std::shared_ptr<const features::CommandRuntime> runtime,
                                            registry::SessionKey key, features::DeadlineHandle settling,
                                            registry::OpenFlag live) = 0;
};

// What a login hands on, given when the login services are built.
struct LoginReach {
  // A login refused because the server admits registered users only: the
  // operators' wallop and its relay, and the audit record of the refusal.
  // Awaited before the refusal is sent; never fails.
  support::SharedHandle<UnregisteredLoginRecords> unregistered_records;
  // The link service's user counts, which the redirect of a login refused
  // for reconnecting too fast asks; with no link up it names no server, and
  // nobody is redirected.
  support::SharedHandle<LinkedServersPort> linked_servers;
  // The force-enter task of each new session, which ends the settling the
  // login starts (its searches are refused and its joins held until then).
  // Needs the executor's force-enter state as well.
  support::SharedHandle<ForceEnterLoginTasks> force_enter_tasks;
};

class LoginServices {
 public:
  explicit LoginServices(LoginReach reach)
      : unregistered_records(std::move(reach.unregistered_records)),
        linked_servers(std::move(reach.linked_servers)),
        force_enter_tasks(std::move(reach.force_enter_tasks)) {}
  virtual ~LoginServices() = default;

  // While true every registered login is refused at once with the
  // infrastructure code (the server-link settings could not be read).
  virtual bool login_gate_closed() const { return false; }

  // Hub mode of the server-link settings: while on, only Moderators and
  // above may log in.
  virtual bool hub_mode() const { return false; }

  // The clock of the stale-terminal probe of a login whose name an older
  // terminal from the same address holds; without one no terminal is
  // probed or reclaimed.
  virtual runtime::Clock* clock() { return nullptr; }

  // The redirect switch of the server-link settings: a login refused for
  // reconnecting too fast is sent to a linked server with free places.
  virtual bool redirect_on_reconnect_cooldown() const { return false; }

  const support::SharedHandle<UnregisteredLoginRecords> unregistered_records;
  const support::SharedHandle<LinkedServersPort> linked_servers;
  const support::SharedHandle<ForceEnterLoginTasks> force_enter_tasks;

  // The server's external IPv4 address as detected on the network (first
  // octet most significant); 0 while unknown. A configured address wins.
  virtual std::uint32_t detected_external_ipv4() const { return 0; }

  // The login counter and the peak of online users; none when the server
  // keeps no login statistics.
  virtual std::shared_ptr<observability::ActivityCounters> login_statistics() const { return nullptr; }

  // The session's share side, under the lower-cased user name and the
  // client's address: nothing when the server runs without a share store.
  // `live` is the terminal's open flag.
  virtual std::expected<LoginShareSide, ShareOpenFailure> open_share_session(const registry::SessionKey& key,
                                                                             std::string_view lowered_name,
                                                                             const registry::PeerAddress& address,
                                                                             const registry::OpenFlag& live) = 0;

  // Releases a share session that the login opened and did not hand over;
  // the error word when the release failed.
  virtual std::expected<void, std::string> release_share_session(
      std::shared_ptr<session_command::ShareSession> session) = 0;
};

}  // namespace brellix::features
