#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "features/channels/channels.h"
#include "features/command/bans.h"
#include "features/command/executor_patterns.h"
#include "features/command/notice_frames.h"
#include "features/login/access_rules.h"
#include "features/login/client_block_rules.h"
#include "features/login/ghost_kill.h"
#include "features/login/login_ban_purge.h"
#include "features/login/login_phase_commands.h"
#include "features/login/login_refusals.h"
#include "features/login/login_replies.h"
#include "features/login/login_run.h"
#include "features/login/login_services.h"
#include "features/command/reserved_nicks.h"
#include "observability/event_line.h"
#include "observability/session_lines.h"
#include "persistence/accounts/account_names.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/login_auth.h"
#include "registry/login_reads.h"
#include "registry/main_login_store.h"
#include "registry/registry_checks.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "registry/user_egress.h"
#include "runtime/timer.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::RegisteredLoginRejection;
using session_command::SessionCommand;

namespace {

using Fallback = LoginRun::Fallback;
using Reason = LoginAbortReason;

// Whether `name` is the server console's name, letter case aside (ASCII
// letters only), compared in its settings cell.
bool is_console_name(const CommandRuntime& runtime, std::string_view name) {
  if (!runtime.settings) return false;
  auto console = runtime.settings->console_name.read();
  if (!console) return false;
  const std::string& held = **console;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return !held.empty() && held.size() == name.size() &&
         std::equal(held.begin(), held.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

RegisteredLoginRejection code_of(registry::SessionRegistryError error) {
  using E = registry::SessionRegistryError;
  switch (error) {
    case E::UsernameUnavailable: return RegisteredLoginRejection::DuplicateUsername;
    case E::ConnectionLimitReached:
    case E::NewLoginRateLimitReached: return RegisteredLoginRejection::InvalidLogin;
    default: return RegisteredLoginRejection::Infrastructure;
  }
}

// A terminal the login may take over when it is stale: same address, a
// registered account, not the console.
bool ghost_eligible(const registry::SessionSnapshot& terminal, const registry::PeerAddress& address) {
  const auto& identity = terminal.identity();
  return terminal.peer_address == address && identity.account_id.has_value() &&
         identity.level != registry::kLevelConsole;
}

// Who holds the name, resolved under the admission lock together with the
// attempt to reserve it for this login.
struct Ownership {
  std::vector<registry::SessionSnapshot> local;
  bool remote = false;
  std::optional<registry::RemoteUserRecord> remote_user;
  bool guild = false;
  registry::RegistryResult<registry::SessionKey> reservation =
      std::unexpected(registry::SessionRegistryError::ReservationNotFound);
  // The local terminals when the login asked for their count (the session limit).
  std::uint64_t local_terminals = 0;
};

// Count: the local terminals could not be counted.
enum class OwnershipFailure : std::uint8_t { Lock, Lookup, Count };

// With `take_over` (a login that has proved its password), a name held only
// by logins that have not proved theirs is taken from them. With
// `count_local_terminals` the registry's terminal count is read in the same
// lock take as the user's terminals; a registry that cannot count fails as
// Count before anything else, as a count taken ahead of the admission lock
// would have.
std::expected<Ownership, std::pair<OwnershipFailure, std::string>> resolve_and_reserve(
    LoginRun& run, const registry::SessionId& id, bool multi_login, bool take_over = false,
    bool count_local_terminals = false) {
  const auto& runtime = run.execution.runtime;
  auto& registry = *runtime.registry;
  auto admission = registry.admission_lock()->lock();
  if (!admission) {
    if (count_local_terminals) {
      if (auto counted = registry.count_terminals(); !counted) {
        return std::unexpected(std::pair{OwnershipFailure::Count, std::string(registry::describe(counted.error()))});
      }
    }
    return std::unexpected(std::pair{OwnershipFailure::Lock, std::string(registry::describe(
                                                                 registry::SessionRegistryError::LockPoisoned))});
  }
  Ownership out;
  std::vector<registry::SessionSnapshot> terminals;
  if (count_local_terminals) {
    auto both = registry::snapshot_user_terminals_and_count(registry, run.name_key);
    if (!both) return std::unexpected(std::pair{OwnershipFailure::Count, std::string(registry::describe(both.error()))});
    out.local_terminals = both->local_terminals;
    terminals = std::move(both->terminals);
  } else {
    auto local = registry.snapshot_user_terminals(run.name_key);
    if (!local) {
      return std::unexpected(std::pair{OwnershipFailure::Lookup, std::string(registry::describe(local.error()))});
    }
    terminals = std::move(*local);
  }
  for (auto& terminal : terminals) {
    if (terminal.is_open()) out.local.push_back(std::move(terminal));
  }
  if (out.local.empty() && runtime.egress) {
    auto remote = runtime.egress->remote_users().lookup_remote_user_of_key(run.name_key);
    if (!remote) return std::unexpected(std::pair{OwnershipFailure::Lookup, std::string("remote user table failed")});
    if (*remote) {
      out.remote = true;
      out.remote_user = std::move(**remote);
    }
  }
  // A guild peer's user holds only a name nobody here or behind a link has:
  // a name this server's own user holds goes on to the multi-login and
  // same-address rules.
  if (runtime.guild && out.local.empty() && !out.remote) {
    out.guild = runtime.guild->presence_contains(run.name_key).value_or(false);
  }
  if (out.remote || out.guild) {
    out.reservation = std::unexpected(registry::SessionRegistryError::UsernameUnavailable);
  } else if (take_over && out.local.empty()) {
    out.reservation = registry.take_over_unproven_name(run.name_key, id);
  } else if (multi_login) {
    out.reservation = registry.reserve_additional_terminal(run.name_key, id);
  } else {
    out.reservation = registry.reserve_session_name(run.name_key, id);
  }
  return out;
}

// Whether the holder of the name is told of this attempt: at most once in
// every 10 seconds for each source address, so that a flood of logins on an
// online name does not flood its user.
bool duplicate_notice_due(const LoginRun& run) {
  const auto& auth = run.execution.runtime.login_auth;
  if (!auth) return true;
  runtime::Clock* clock = run.execution.services.login->clock();
  const runtime::SteadyTime now = clock ? clock->now() : std::chrono::steady_clock::now();
  return auth->duplicate_notices().admit(run.name_key, run.address, now);
}

// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_duplicate(LoginRun& run, Ownership owner) {
  run.trace->set_reason(Reason::Duplicate);
  run.write_endpoint_line("duplicate");
  if ((!owner.local.empty() || owner.remote_user) && duplicate_notice_due(run)) {
    features::DuplicateLoginAttempt attempt;
    if (!owner.local.empty()) {
      const auto& holder = owner.local.front();
      attempt.holder_level = holder.identity().level;
      attempt.holder.snapshot = holder;
      attempt.holder.key = holder.key_copy;
    } else {
      attempt.holder_level = static_cast<registry::UserLevel>(owner.remote_user->level);
      attempt.holder.remote = true;
      attempt.holder.remote_name = owner.remote_user->nick;
    }
    attempt.holder.name_key = run.name_key;
    attempt.client_info = run.client;
    attempt.address = run.address;
    auto notice = features::notify_duplicate_login_attempt(run.execution.runtime, std::move(attempt));
    co_await std::move(notice);
  }
  auto input = run.refusal_input();
  auto sent = features::refuse_login_duplicate_username(run.execution.runtime, std::move(input));
  co_return sent ? session_command::login_rejected(*sent) : CommandOutcome::FailedWithoutReply;
}

bool hub_mode_refuses(const LoginRun& run) {
  return run.execution.services.login->hub_mode();
}

// Hub mode admits Moderators and above only.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> refuse_in_hub_mode(LoginRun& run) {
  run.trace->set_reason(Reason::Level);
  auto input = run.refusal_input();
  auto sent = features::refuse_login_access_denied(run.execution.runtime, std::move(input));
  co_return sent ? session_command::login_rejected(*sent) : CommandOutcome::FailedWithoutReply;
}

// What claiming the name after the password check gave: the name is the
// login's, another login holds it (refused as a duplicate of `owner`), or
// the login ended with `outcome`.
struct NameClaim {
  enum class Kind : std::uint8_t { Claimed, Duplicate, Ended };
  Kind kind = Kind::Claimed;
  Ownership owner;
  CommandOutcome outcome = CommandOutcome::FailedWithoutReply;
};

// Once the login's password is proved (or it needed none): its reserved
// name is marked so that no unproved login can take it; a login that
// reserved nothing, because only logins still on their way held the name,
// takes the name from those that have not proved theirs.
NameClaim claim_proven_name(LoginRun& run) {
  const auto& runtime = run.execution.runtime;
  auto& registry = *runtime.registry;
  auto ended = [&](std::string_view detail) {
    run.trace->abort("reservation", Reason::SessionRegistrationFailed, detail);
    return NameClaim{NameClaim::Kind::Ended, {}, CommandOutcome::FailedWithoutReply};
  };
  if (run.reservation) {
    auto marked = registry.mark_reservation_proven(run.reservation->key());
    if (!marked) return ended(registry::describe(marked.error()));
    if (*marked) return NameClaim{};
    // Another login that proved its password first took the name over.
    run.reservation.reset();
    return NameClaim{NameClaim::Kind::Duplicate, {}, CommandOutcome::FailedWithoutReply};
  }
  auto resolved = resolve_and_reserve(run, run.request->identity.session_id, run.settings->multi_login_enabled, true);
  if (!resolved) {
    const bool lock = resolved.error().first == OwnershipFailure::Lock;
    run.trace->abort(lock ? "user-ownership" : "duplicate-check", Reason::SessionRegistrationFailed,
                     resolved.error().second);
    return NameClaim{NameClaim::Kind::Ended, {}, CommandOutcome::FailedWithoutReply};
  }
  Ownership owner = std::move(*resolved);
  if (owner.reservation) {
    run.reservation.emplace(runtime.registry, *owner.reservation);
    // A further terminal of a user who came online meanwhile is reserved
    // unproven; the taken-over name is reserved proven.
    if (!owner.local.empty()) {
      auto marked = registry.mark_reservation_proven(*owner.reservation);
      if (!marked) return ended(registry::describe(marked.error()));
      if (!*marked) return ended("missing");
    }
    return NameClaim{};
  }
  const auto error = owner.reservation.error();
  if (error == registry::SessionRegistryError::UsernameUnavailable) {
    return NameClaim{NameClaim::Kind::Duplicate, std::move(owner), CommandOutcome::FailedWithoutReply};
  }
  run.trace->abort("reservation", Reason::SessionRegistrationFailed, registry::describe(error));
  return NameClaim{NameClaim::Kind::Ended, {}, run.reject(code_of(error))};
}

// What the account lookup read: the account, and, where the store reads
// them in the same snapshot, the access rules and the bans matching the login.
struct LoginReads {
  registry::LoginAuthResult<std::optional<registry::StoredAccount>> account = std::optional<registry::StoredAccount>();
  std::optional<std::optional<std::vector<persistence::AccessRule>>> rules;
  std::optional<registry::StoreResult<registry::MatchingBans>> bans;
};

// The account lookup of a store that reads the access rules, the bans
// matching the login and the mailbox in the same snapshot.
struct JointAccountRead {
  std::shared_ptr<registry::LoginStore> store;  // keeps `joint` alive
  registry::MainLoginStore* joint = nullptr;
  std::string key;
  std::string name;
  std::string address;
  std::optional<std::string> mailbox;

  registry::StoreResult<registry::AccountAndAccessRules> operator()() const {
    return joint->find_account_access_rules_and_bans(
        key, name, address, mailbox ? std::optional<std::string_view>(*mailbox) : std::nullopt);
  }
};

// The joint lookup when the login's store offers it for the server's rules.
// A store that reads the access rules in the account lookup's snapshot
// saves them a read transaction of their own; they are still evaluated
// where a separate read would have been made, after the limits, and a
// failed rules read still fails only the rules. The bans matching the
// login come from the same snapshot: an unregistered login's check then
// answers its account and ban from these reads instead of a read
// transaction of its own (the ban's expiry is still judged at the check's
// second).
std::optional<JointAccountRead> joint_account_read(const LoginRun& run) {
  const auto& runtime = run.execution.runtime;
  const auto& auth = *runtime.login_auth;
  auto* joint = runtime.access_rules ? dynamic_cast<registry::MainLoginStore*>(auth.store().get()) : nullptr;
  if (!joint || !joint->reads_access_rules_of(*runtime.access_rules)) return std::nullopt;
  // The mailbox is read in the same snapshot too, so that the delivery
  // after the activation needs no read of its own; MsgServ switched off
  // reads none.
  std::optional<std::string> mailbox;
  if (runtime.settings && runtime.settings->message_service.load(std::memory_order_acquire)) mailbox = run.name;
  return JointAccountRead{auth.store(), joint, run.name_key, run.name, run.address_text, std::move(mailbox)};
}

LoginReads joint_reads(LoginRun& run, registry::LoginAuthResult<registry::AccountAndAccessRules> both) {
  LoginReads reads;
  if (!both) {
    reads.account = std::unexpected(both.error());
    return reads;
  }
  reads.account = std::move(both->account);
  reads.rules.emplace();
  if (both->rules) reads.rules->emplace(std::move(*both->rules));
  if (both->bans) reads.bans.emplace(std::move(*both->bans));
  run.unread_messages = std::move(both->unread_messages);
  return reads;
}

// The lookup when it had to wait for a store permit (it still runs on the
// login's own thread), or when the store reads the account alone.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<LoginReads> read_login_account(LoginRun& run, std::optional<JointAccountRead> joint) {
  auto& auth = *run.execution.runtime.login_auth;
  if (joint) {
    auto lookup = auth.run_quick_store_call(std::move(*joint), run.still_wanted());
    auto both = co_await std::move(lookup);
    co_return joint_reads(run, std::move(both));
  }
  LoginReads reads;
  auto lookup = auth.run_account_lookup_blocking(run.name, run.still_wanted());
  reads.account = co_await std::move(lookup);
  co_return reads;
}

// Where the login stands against the limits before it is judged.
struct LoginLimits {
  registry::UserLevel level = registry::kLevelUser;
  bool exempt = false;
  bool same_address_limit = false;
  bool rate_limited = false;
};

// The account's level and friend exemption; the outcome to end with when
// the friend lookup was abandoned or failed.
runtime::Awaitable<std::expected<LoginLimits, CommandOutcome>> read_login_standing(
    // kept alive by: the login command, which owns the run and awaits this step
    LoginRun& run,
    // kept alive by: decide_login, which owns the lookup's result and awaits this step
    const std::optional<registry::StoredAccount>& account) {
  auto& auth = *run.execution.runtime.login_auth;
  LoginLimits limits;
  if (account) {
    limits.level = account->level;
    auto friend_lookup = auth.check_friend_account(account->id, run.still_wanted());
    auto is_friend = co_await std::move(friend_lookup);
    if (!is_friend && is_friend.error() == registry::LoginAuthError::Abandoned) {
      co_return std::unexpected(run.drop_abandoned());
    }
    if (!is_friend) {
      run.trace->abort("friend-lookup", Reason::AccountStorageFailed, registry::describe(is_friend.error()));
      co_return std::unexpected(run.reject_for_server_fault());
    }
    limits.exempt = *is_friend;
  }
  co_return limits;
}

// The per-address and new-login rate limits; false when the registry
// cannot count them (logged on the trace).
bool check_login_limits(LoginRun& run, LoginLimits& limits) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  const auto per_address = features::connection_limit_applies(runtime, run.address, limits.level, limits.exempt);
  if (per_address.applies) {
    auto reached = registry::source_ip_limit_reached(*runtime.registry, run.address, per_address.limit);
    if (!reached) {
      run.trace->abort("connection-limit-check", Reason::SessionRegistrationFailed, registry::describe(reached.error()));
      return false;
    }
    limits.same_address_limit = *reached;
  }
  if (settings.max_new_logins_per_minute != 0 && !limits.exempt && limits.level < registry::kLevelModerator) {
    auto reached = registry::login_rate_limit_reached(*runtime.registry, settings.max_new_logins_per_minute);
    if (!reached) {
      run.trace->abort("login-rate-check", Reason::SessionRegistrationFailed, registry::describe(reached.error()));
      return false;
    }
    limits.rate_limited = *reached;
  }
  return true;
}

// The access rules for the login's address. `listed`: the actions of the
// rules read with the account, when the lookup read them; otherwise the
// rules are read here.
runtime::Awaitable<features::AccessRuleActions> apply_login_access_rules(
    // kept alive by: the login command, which owns the run and awaits this step
    LoginRun& run,
    // kept alive by: decide_login, which owns the lookup's reads and awaits this step
    LoginReads& reads, std::optional<features::AccessRuleActions> listed) {
  const auto& runtime = run.execution.runtime;
  features::AccessRuleActions actions;
  if (listed) {
    actions = *listed;
  } else {
    auto rules = features::evaluate_login_access_rules(runtime, run.address);
    actions = co_await std::move(rules);
  }
  run.clear_consent = actions.clear_consent;
  // A reflect-ban rule bans the address before the login is judged, so the
  // new ban refuses this login too: the bans read with the account predate
  // it and are read again.
  if (actions.reflect_ban) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto reflecting = features::reflect_access_rule_bans(runtime, executor, run.address);
    co_await std::move(reflecting);
    reads.bans.reset();
  }
  co_return actions;
}

// The client text after its software word ("WireCheck 1.0" gives "1.0");
// none when nothing follows the word.
std::optional<std::string> client_version_of(std::string_view client) {
  const auto software = support::first_white_space_word(client);
  if (software.empty()) return std::nullopt;
  const auto after = static_cast<std::size_t>(software.data() - client.data()) + software.size();
  const auto version = support::trim_white_space(client.substr(after));
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

// What the authentication is asked to judge.
registry::LoginCheckRequest login_check_request(const LoginRun& run, const features::AccessRuleActions& actions,
                                                const LoginLimits& limits) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  registry::LoginCheckRequest request;
  request.username = run.name;
  request.username_key = run.name_key;
  request.client_description = run.client;
  request.client_software = settings::first_word(run.client);
  request.client_version = client_version_of(run.client);
  request.origin_server = runtime.server_name;
  request.common_password_hash = settings.common_password;
  request.unregistered_allowed = settings.allow_unregistered;
  if (auto rule = features::find_client_block_rule(settings.client_block_rules, run.client)) {
    std::string text = rule->rejection_message;
    if (text.empty()) {
      text = texts::render_protocol_text(texts::Key::CLIENT_BLOCK_REJECTION, runtime.locale,
                                         {{"client_info", run.client}});
    }
    request.preset_rejection = registry::PresetRejection{{}, {}, std::move(text)};
  }
  request.peer_address = run.address;
  request.display_address = run.address_text;
  request.password = run.password;
  request.login_time = std::chrono::system_clock::now();
  request.deny_always = actions.deny_always;
  request.deny_bad_authentication = actions.deny_bad_auth;
  request.reconnect_check = settings.reconnect_cooldown_enabled;
  request.login_rate_limited = limits.rate_limited;
  request.same_address_limit = limits.same_address_limit;
  return request;
}

// An accepted login takes its name, unless a proven owner holds it, and is
// activated.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> claim_and_activate(LoginRun& run, registry::LoginCheckOutcome decision) {
  auto claim = claim_proven_name(run);
  if (claim.kind == NameClaim::Kind::Ended) co_return claim.outcome;
  if (claim.kind == NameClaim::Kind::Duplicate) {
    auto refuse = refuse_duplicate(run, claim.owner);
    co_return co_await std::move(refuse);
  }
  auto activate = activate_login(run, std::move(decision));
  co_return co_await std::move(activate);
}

// The verdict on the authentication's decision: the activation of an
// accepted login, the refusal of any other.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> act_on_decision(LoginRun& run, registry::LoginCheckOutcome decision) {
  namespace outcome = registry::login_outcome;
  const auto& runtime = run.execution.runtime;
  if (std::holds_alternative<outcome::RegisteredAccepted>(decision)) {
    if (std::get<outcome::RegisteredAccepted>(decision).level < registry::kLevelModerator && hub_mode_refuses(run)) {
      auto refuse = refuse_in_hub_mode(run);
      co_return co_await std::move(refuse);
    }
    auto accept = claim_and_activate(run, std::move(decision));
    co_return co_await std::move(accept);
  }
  if (std::holds_alternative<outcome::UnregisteredAccepted>(decision)) {
    if (features::is_nick_key_reserved(runtime, run.name, run.name_key)) {
      run.trace->set_reason(Reason::InvalidUsername);
      features::LoginRefusalInput input{std::move(run.request->reply), run.address, run.encoding,
                                        runtime.login_auth->recent_addresses().get(), run.now_unix};
      auto sent = features::refuse_login_unusable_username(runtime, std::move(input), run.name);
      co_return sent ? session_command::login_rejected(*sent) : CommandOutcome::FailedWithoutReply;
    }
    // An unregistered user is always below Moderator.
    if (hub_mode_refuses(run)) {
      auto refuse = refuse_in_hub_mode(run);
      co_return co_await std::move(refuse);
    }
    auto accept = claim_and_activate(run, std::move(decision));
    co_return co_await std::move(accept);
  }
  auto refuse = refuse_for_decision(run, decision);
  co_return co_await std::move(refuse);
}

// The authentication's request; an unregistered login's bans, read with its
// account, go with it.
registry::LoginCheckRequest prepared_check_request(const LoginRun& run, const features::AccessRuleActions& actions,
                                                   const LoginLimits& limits, bool unregistered, LoginReads& reads) {
  auto request = login_check_request(run, actions, limits);
  if (unregistered && reads.bans) {
    request.database = std::make_shared<registry::PrereadLoginStore>(
        run.execution.runtime.login_auth->store(), request.username_key, request.username, request.display_address,
        std::nullopt, std::move(*reads.bans));
  }
  return request;
}

// The verdict on the authentication's answer: a failed one ends the login
// here, a decision is acted on.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> act_on_answer(LoginRun& run,
                                                 registry::LoginAuthResult<registry::LoginCheckOutcome> decided) {
  if (!decided && decided.error() == registry::LoginAuthError::Abandoned) {
    return runtime::ready<CommandOutcome>(run.drop_abandoned());
  }
  if (!decided) {
    run.trace->abort("authenticate", Reason::AccountStorageFailed, registry::describe(decided.error()));
    return runtime::ready<CommandOutcome>(run.reject_for_server_fault());
  }
  return act_on_decision(run, std::move(*decided));
}

runtime::Awaitable<CommandOutcome> check_then_act(
    // kept alive by: the login command, which owns the run and awaits this step
    LoginRun& run, runtime::Awaitable<registry::LoginAuthResult<registry::LoginCheckOutcome>> check) {
  auto decided = co_await std::move(check);
  auto acting = act_on_answer(run, std::move(decided));
  co_return co_await std::move(acting);
}

// The password check of a registered login once its account's turn has
// come, and the verdict on it; the check's outcome sets the account's pace.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> paced_check_then_act(LoginRun& run, registry::LoginCheckRequest request) {
  auto& auth = *run.execution.runtime.login_auth;
  runtime::Clock* clock = run.execution.services.login->clock();
  auto& pace = auth.password_pace();
  if (clock) {
    const auto turn = pace.take_turn(run.name_key, run.address, clock->now());
    if (turn.refused) co_return refuse_rate_limited(run);
    if (turn.wait > std::chrono::nanoseconds::zero()) {
      auto pausing = runtime::sleep_for(*clock, turn.wait);
      co_await std::move(pausing);
      if (run.abandoned()) co_return run.drop_abandoned();
    }
  }
  auto checking = auth.check_registered_login(std::move(request), run.still_wanted());
  auto decided = co_await std::move(checking);
  if (decided && clock) {
    namespace outcome = registry::login_outcome;
    if (const auto* rejected = std::get_if<outcome::AccountRejected>(&*decided);
        rejected && rejected->reason == outcome::RejectReason::WrongPassword) {
      pace.record_failure(run.name_key, clock->now());
    } else if (std::holds_alternative<outcome::RegisteredAccepted>(*decided)) {
      pace.record_success(run.name_key, run.address);
    }
  }
  auto acting = act_on_answer(run, std::move(decided));
  co_return co_await std::move(acting);
}

// The authentication's decision and the verdict on it. Not a coroutine: an
// unregistered login decided in place, the usual one, goes straight on to
// its verdict, and only a check under the password gate waits in a frame.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> authenticate_login(LoginRun& run, registry::LoginCheckRequest request,
                                                      bool unregistered) {
  auto& auth = *run.execution.runtime.login_auth;
  using FirstPass = registry::LoginAuth::UnregisteredFirstPass::Kind;
  if (unregistered) {
    auto first = auth.check_unregistered_login_here(request, run.still_wanted());
    if (first.kind == FirstPass::Decided) return act_on_answer(run, std::move(*first.decided));
    if (first.kind == FirstPass::Elsewhere) {
      return check_then_act(run, auth.check_unregistered_login(std::move(request), run.still_wanted()));
    }
  }
  // A registered login, and an unregistered one whose first pass needs the
  // password after all, go on under the password gate, at the pace of its
  // account's wrong passwords.
  return paced_check_then_act(run, std::move(request));
}

// The login's account and rules: read here, with a plain call, when the
// store's permit is free and one joint read serves; else in a frame of
// their own.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<LoginReads> login_reads(LoginRun& run) {
  auto joint = joint_account_read(run);
  if (joint) {
    auto& auth = *run.execution.runtime.login_auth;
    if (auto both = auth.try_quick_store_call(*joint, run.still_wanted())) {
      return runtime::ready<LoginReads>(joint_reads(run, std::move(*both)));
    }
  }
  return read_login_account(run, std::move(joint));
}

// The checks after the reservation: account, limits, access rules and the
// authentication decision, then the verdict or the activation.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> decide_login(LoginRun& run) {
  const auto& settings = *run.settings;

  // The steps that need not wait run as plain calls: a login whose store
  // permit is free, that has no account and whose rules were read with it
  // awaits nothing before its decision.
  auto reading = login_reads(run);
  LoginReads reads = co_await std::move(reading);
  const auto& account = reads.account;
  if (!account && account.error() == registry::LoginAuthError::Abandoned) co_return run.drop_abandoned();
  if (!account) {
    run.trace->abort("account-lookup", Reason::AccountStorageFailed, registry::describe(account.error()));
    co_return run.reject_for_server_fault();
  }
  // Without an account the standing is the plain user's.
  std::expected<LoginLimits, CommandOutcome> limits = LoginLimits{};
  if (*account) {
    auto standing = read_login_standing(run, *account);
    limits = co_await std::move(standing);
  }
  if (!limits) co_return limits.error();
  if (!check_login_limits(run, *limits)) co_return CommandOutcome::FailedWithoutReply;
  if (run.abandoned()) co_return run.drop_abandoned();
  // Rules read with the account are judged at once; only a rule list still
  // to be read, or a reflect-ban rule that matched, waits.
  std::optional<features::AccessRuleActions> listed;
  if (reads.rules) listed = features::evaluate_listed_access_rules(run.execution.runtime, *reads.rules, run.address);
  if (listed && !listed->reflect_ban) {
    run.clear_consent = listed->clear_consent;
  } else {
    auto judging = apply_login_access_rules(run, reads, listed);
    listed = co_await std::move(judging);
  }
  const auto actions = *listed;

  const bool unregistered = !*account && !settings.common_password;
  auto authenticating =
      authenticate_login(run, prepared_check_request(run, actions, *limits, unregistered, reads), unregistered);
  co_return co_await std::move(authenticating);
}

// A stale terminal of the same user from the same address is probed and
// ghost-killed; the name is then reserved again for this login. Whether a
// terminal was reclaimed. Only a login whose name is held locally comes
// here, in a frame of its own.
// kept alive by: the login command, which owns the run and the ownership and awaits this step
runtime::Awaitable<bool> reclaim_held_name(LoginRun& run, Ownership& owner, bool multi_login,
                                           runtime::Clock* clock) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  auto& request = *run.request;
  bool reclaimed = false;
  features::ReclaimContext context{features::clone_command_runtime(runtime),
                                   clock,
                                   request.deadline,
                                   settings.server_liveness_probe.reply_timeout_ms,
                                   features::GhostLinks{run.execution.services.commands.links.get(),
                                                        run.execution.services.channels},
                                   request.close_signal.subscribe()};
  const features::ReclaimingLogin reclaiming{run.name,
                                             run.password,
                                             run.address,
                                             request.identity.peer.port,
                                             request.identity.local.port,
                                             request.identity.session_id};
  if (multi_login) {
    auto reclaim = features::reclaim_same_address_terminals(context, owner.local.front(), reclaiming);
    reclaimed = co_await std::move(reclaim);
  } else if (owner.local.size() == 1) {
    auto reclaim = features::reclaim_duplicate_login(context, owner.local.front(), reclaiming);
    auto again = co_await std::move(reclaim);
    if (again) {
      reclaimed = true;
      owner.local.clear();
      owner.reservation = std::move(*again);
      if (owner.reservation) run.reservation.emplace(runtime.registry, *owner.reservation);
    }
  }
  co_return reclaimed;
}

// The checks after the name's reservation: the session limit, a held
// name's reclaim, the name's owners, then the decision.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> checks_after_reservation(LoginRun& run, Ownership owner, bool multi_login) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  const std::uint64_t local_users = owner.local_terminals;
  const bool at_capacity = settings.max_sessions != 0 && local_users >= settings.max_sessions;
  if (owner.reservation) run.reservation.emplace(runtime.registry, *owner.reservation);

  auto eligible_holder = [&] {
    if (owner.local.empty()) return false;
    if (!multi_login && owner.local.size() != 1) return false;
    return std::all_of(owner.local.begin(), owner.local.end(),
                       [&](const auto& terminal) { return ghost_eligible(terminal, run.address); });
  };
  const bool admitted_by_capacity = at_capacity && eligible_holder();
  if (at_capacity && !admitted_by_capacity) {
    run.reservation.reset();
    co_return refuse_server_full(run, local_users);
  }

  bool reclaimed = false;
  runtime::Clock* clock = run.execution.services.login->clock();
  if (!owner.local.empty() && clock) {
    auto reclaim = reclaim_held_name(run, owner, multi_login, clock);
    reclaimed = co_await std::move(reclaim);
  }

  if (admitted_by_capacity && !reclaimed) {
    run.reservation.reset();
    co_return refuse_server_full(run, local_users);
  }
  // A name that only other logins still on their way hold does not refuse
  // this one yet: whichever proves its password first takes the name, so a
  // stream of wrong passwords cannot keep the owner out.
  const bool held_by_pending_logins =
      !owner.reservation && owner.reservation.error() == registry::SessionRegistryError::UsernameUnavailable &&
      owner.local.empty() && !owner.remote && !owner.guild;
  if (!owner.reservation && !held_by_pending_logins) {
    const auto error = owner.reservation.error();
    if (error == registry::SessionRegistryError::UsernameUnavailable) {
      auto refuse = refuse_duplicate(run, owner);
      co_return co_await std::move(refuse);
    }
    if (error == registry::SessionRegistryError::ReservationNotFound) {
      run.trace->abort("reservation", Reason::SessionRegistrationFailed, "missing");
      co_return CommandOutcome::FailedWithoutReply;
    }
    run.trace->abort("reservation", Reason::SessionRegistrationFailed, registry::describe(error));
    co_return run.reject(code_of(error));
  }
  if (!runtime.login_auth) {
    run.trace->abort("account-lookup", Reason::AccountStorageFailed,
                     registry::describe(registry::LoginAuthError::VerifierUnavailable));
    co_return run.reject(RegisteredLoginRejection::Infrastructure);
  }
  auto decide = decide_login(run);
  co_return co_await std::move(decide);
}

// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> run_login_checks(LoginRun& run) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  auto& request = *run.request;

  // Decoded in the session's encoding; an undecodable name is recorded as
  // an empty one.
  auto name = protocol::decode_text(request.login.nick.view(), run.encoding);
  auto client = protocol::decode_text(request.login.client_info.view(), run.encoding);
  run.name = name.value_or(std::string());
  run.client = client.value_or(std::string());
  run.trace.emplace(run.name, run.client, run.address_text, runtime.operation_log);

  run.now_unix = unix_now();
  // A login that waited in the queue past its session's end goes no further.
  if (run.abandoned()) co_return run.drop_abandoned();
  // At most once a minute: the ban check below skips expired bans anyway.
  if (runtime.login_auth && claim_login_ban_purge(runtime.login_auth, run.now_unix)) {
    // Whatever it removed, the login goes on.
    auto expiry = runtime.login_auth->remove_expired_bans(run.now_unix, run.still_wanted());
    auto removed = co_await std::move(expiry);
    if (!removed && removed.error() == registry::LoginAuthError::Abandoned) co_return run.drop_abandoned();
    // The operators hear of the bans removed here as of those the expiry
    // job removes: nobody else will see them go.
    if (removed) {
      announce_expired_bans(runtime, *removed, run.now_unix);
    } else {
      observability::write_event_line("OPENNAP_BAN_EXPIRY_DEGRADED persistence");
    }
  }

  if (!name || !client) {
    run.trace->set_reason(Reason::InvalidUsername);
    co_return run.reject(RegisteredLoginRejection::Encoding);
  }
  if (!persistence::validate_account_name(run.name, settings.allow_two_byte_username)) {
    run.trace->set_reason(Reason::InvalidUsername);
    co_return run.reject(RegisteredLoginRejection::InvalidLogin);
  }
  run.name_key = registry::name_key(run.name);

  auto holds = [](const std::vector<std::uint16_t>& ports, std::uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  if (settings.block_transfer_port && holds(settings.blocked_transfer_ports, request.login.data_port)) {
    run.trace->set_reason(Reason::Port);
    co_return run.reject_with_payload(
        texts::render_blocked_transfer_port_bytes(runtime.locale, request.login.data_port, run.encoding),
        RegisteredLoginRejection::InvalidLogin, Fallback::Prepared);
  }
  if (settings.enable_trap_port && holds(settings.trap_ports, request.identity.local.port)) {
    run.trace->set_reason(Reason::Port);
    co_return run.reject_with_payload(texts::render_trap_port_bytes(runtime.locale, run.encoding),
                                      RegisteredLoginRejection::InvalidLogin, Fallback::Prepared);
  }

  if (is_console_name(runtime, run.name)) {
    Ownership nobody;
    auto refuse = refuse_duplicate(run, nobody);
    co_return co_await std::move(refuse);
  }

  const bool multi_login = settings.multi_login_enabled;
  auto resolved = resolve_and_reserve(run, request.identity.session_id, multi_login, false, true);
  if (!resolved) {
    const auto failure = resolved.error().first;
    const char* stage = failure == OwnershipFailure::Count  ? "local-user-count"
                        : failure == OwnershipFailure::Lock ? "user-ownership"
                                                            : "duplicate-check";
    run.trace->abort(stage, Reason::SessionRegistrationFailed, resolved.error().second);
    co_return CommandOutcome::FailedWithoutReply;
  }
  auto after = checks_after_reservation(run, std::move(*resolved), multi_login);
  co_return co_await std::move(after);
}

// The login's run, in a frame that holds it and not the command it came in.
CommandResult run_login(Execution execution, std::unique_ptr<session_command::LoginRequest> request) {
  LoginRun run(execution, std::move(request));
  auto checks = run_login_checks(run);
  co_return co_await std::move(checks);
}

}  // namespace

// Not a coroutine: the gate answers at once, and the run takes the login's
// request alone into its frame.
CommandResult run_registered_login(Execution execution, SessionCommand command) {
  if (!command.login) return runtime::ready<session_command::CommandEnd>(CommandOutcome::FailedWithoutReply);
  if (execution.services.login->login_gate_closed()) {
    // Before the trace: nothing is logged or recorded for this login.
    if (!command.login->reply.send(session_command::LoginRejected{RegisteredLoginRejection::Infrastructure})) {
      return runtime::ready<session_command::CommandEnd>(CommandOutcome::FailedWithoutReply);
    }
    return runtime::ready<session_command::CommandEnd>(
        session_command::login_rejected(RegisteredLoginRejection::Infrastructure));
  }
  return run_login(execution, std::move(command.login));
}

}  // namespace brellix::features
