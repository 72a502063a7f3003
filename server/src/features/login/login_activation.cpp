#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/accounts/accounts.h"
#include "features/channels/channels.h"
#include "features/command/category_notices.h"
#include "features/command/server_identity.h"
#include "features/consent/login_consent.h"
#include "features/login/login_greeting.h"
#include "features/login/login_run.h"
#include "features/login/login_services.h"
#include "features/login/login_state_notice.h"
#include "features/messaging/offline_messages.h"
#include "features/points/points.h"
#include "features/server_admin/server_admin.h"
#include "observability/activity.h"
#include "observability/event_line.h"
#include "persistence/consent_store.h"
#include "registry/login_auth.h"
#include "registry/terminal_preferences.h"
#include "session_command/extension_frames.h"
#include "runtime/scheduler.h"
#include "settings/store/settings_control.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::RegisteredLoginRejection;

namespace {

using Reason = LoginAbortReason;
namespace outcome = registry::login_outcome;

// What the activation keeps of an accepted decision.
struct Accepted {
  std::optional<registry::AccountId> account;
  registry::UserLevel level = registry::kLevelUser;
  registry::DerivedTerminalState state;
  // The typed password goes to the store after the hand-over: the account
  // had none yet, or it came from an imported server's credential form.
  std::optional<features::PasswordClaimKind> claim;
  registry::SharedSecret password;
  // The account's stored transfer totals, which the session goes on from.
  std::uint64_t total_downloads = 0;
  std::uint64_t total_uploads = 0;
};

Accepted accepted_of(const registry::LoginCheckOutcome& decision, const settings::OpenNapSettings& settings) {
  Accepted out;
  if (const auto* registered = std::get_if<outcome::RegisteredAccepted>(&decision)) {
    out.account = registered->account_id;
    out.level = registered->level;
    out.state = registered->state;
    out.total_downloads = registered->total_downloads;
    out.total_uploads = registered->total_uploads;
    if (registered->password_state == registry::PasswordState::Unset) {
      out.claim = features::PasswordClaimKind::NullPassword;
    } else if (registered->password_state == registry::PasswordState::CompatAccepted) {
      out.claim = features::PasswordClaimKind::Cryptid;
    }
    if (out.claim) out.password = registered->password;
  } else {
    out.level = settings.unregistered_level == 0 ? registry::kLevelLeech : registry::kLevelUser;
  }
  return out;
}

registry::LoginRecord login_record_of(const LoginRun& run, const Accepted& accepted) {
  registry::LoginRecord record;
  // The cleanup stores the session's totals over the account's at the end,
  // so they must start where the account left them.
  if (accepted.total_downloads != 0 || accepted.total_uploads != 0) {
    auto& transfers = record.transfers.edit();
    transfers.total_downloads = accepted.total_downloads;
    transfers.total_uploads = accepted.total_uploads;
  }
  auto& identity = record.identity;
  identity.level = accepted.level;
  identity.nick = run.name;
  identity.client_info = run.client;
  identity.data_port = run.request->login.data_port;
  identity.link_speed = run.request->login.link_speed;
  identity.account_id = accepted.account;
  identity.encoding = run.encoding;
  identity.hash_proof = run.request->hash_proof;
  identity.capability_9320 = run.request->capability_9320;
  // The address the client is registered under, when it is IPv4, in the
  // protocol's number form a + 256b + 65536c + 16777216d of a.b.c.d: linked
  // servers are told it so, and it is what a remote user's whois shows and
  // what a transfer across the link hands the other client to connect to.
  if (const auto address = run.address.canonical(); !address.is_v6()) {
    const auto& b = address.bytes;
    identity.login_value = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  identity.user_mode = accepted.state.user_mode;
  identity.muzzled = accepted.state.muzzled;
  identity.cloaked = accepted.state.cloaked;
  registry::refresh_mode_copies(identity);
  identity.mode_wallop = accepted.state.mode_wallop ? 1 : 0;
  return record;
}

void release_share(LoginRun& run, std::shared_ptr<session_command::ShareSession>& share) {
  if (!share) return;
  auto* services = run.execution.services.login.get();
  auto session = std::move(share);
  share.reset();
  auto released = services->release_share_session(std::move(session));
  if (!released) {
    observability::write_event_line("BRELLIX_SHARE_LOGIN_ROLLBACK_FAILED {} error_id={}", run.trace->display(),
                                    released.error());
  }
}

// The login's notices to its own terminal, in one push; a session that is
// gone takes nothing, and a push its queue refuses is one line.
void push_own_notice(const features::CommandRuntime& runtime, const registry::SessionKey& key,
                     registry::EncodedFrames frames) {
  if (frames.empty()) return;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) return;
  registry::FramesItem item;
  for (auto& frame : frames) item.frames.push_back(std::move(frame));
  if (registry::push_outbound((*snapshot)->egress, std::move(item)) != registry::PushOutcome::Queued) {
    observability::write_event_line("BRELLIX_LOGIN_STATE_NOTICE_DEGRADED own-notice");
  }
}

// The session's force-enter settling, from its start until the session's
// force-enter task takes it over. Only that task ends a settling, so one
// that was started is always handed over: after the login's notices, or at
// once when the login's run is dropped before it got there.
class ForceEnterSettling {
 public:
  ForceEnterSettling(std::shared_ptr<ForceEnterLoginTasks> tasks,
                     std::shared_ptr<const features::CommandRuntime> runtime, registry::SessionKey key,
                     features::DeadlineHandle settling, registry::OpenFlag live)
      : tasks_(std::move(tasks)),
        runtime_(std::move(runtime)),
        key_(key),
        settling_(std::move(settling)),
        live_(std::move(live)) {}
  ForceEnterSettling(const ForceEnterSettling&) = delete;
  ForceEnterSettling& operator=(const ForceEnterSettling&) = delete;
  ~ForceEnterSettling() { hand_over(); }

  void hand_over() {
    if (!tasks_) return;
    auto tasks = std::move(tasks_);
    tasks_.reset();
    tasks->spawn_force_enter_login_task(std::move(runtime_), key_, std::move(settling_), std::move(live_));
  }

 private:
  std::shared_ptr<ForceEnterLoginTasks> tasks_;
  std::shared_ptr<const features::CommandRuntime> runtime_;  // the login's own, shared
  registry::SessionKey key_;
  features::DeadlineHandle settling_;
  registry::OpenFlag live_;
};

// Step 12's timer: the session's deadline in the force-enter table (now plus
// the settle time), which the session's force-enter task ends.
ForceEnterSettling start_force_enter_settling(LoginRun& run, const registry::SessionKey& key,
                                              const registry::OpenFlag& live) {
  auto* services = run.execution.services.login.get();
  const auto& state = run.execution.services.commands.force_enter;
  auto* clock = services->clock();
  const runtime::SteadyTime now = clock ? clock->now() : std::chrono::steady_clock::now();
  auto settling = features::start_force_enter_deadline(run.execution.runtime, *state, key, now);
  return ForceEnterSettling(services->force_enter_tasks, run.execution.shared_runtime, key, std::move(settling), live);
}

// Step 12's two event lines, the endpoint line and (for a client on the
// local network) the local-to-global one, go out in one write, in that
// order; the local-to-global operation event follows them.
void write_endpoint_and_local2global(const LoginRun& run, const features::Local2GlobalOutcome& local2global) {
  std::optional<features::Local2GlobalReport> report;
  try {
    report = features::describe_local2global_resolution(run.name, local2global);
    // The endpoint line's string has room for both lines and their feeds.
    std::string lines = run.endpoint_line(std::nullopt, report ? report->line.size() + 2 : 1);
    if (report) lines.append("\n").append(report->line);
    lines.push_back('\n');
    observability::write_event_line(lines);
  } catch (...) {
    // Formatting or allocation failed: the lines are lost, the login is not.
  }
  if (report) features::record_local2global_resolution(run.execution.runtime.operation_log, run.name, *report);
}

// Steps after the hand-over: notices, offline messages and statistics. None
// of them changes the activation; each failure is logged where it happens.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<void> after_hand_over(LoginRun& run, Accepted accepted, registry::SessionKey key,
                                         registry::OpenFlag live, features::Local2GlobalOutcome local2global) {
  const auto& runtime = run.execution.runtime;
  auto settling = start_force_enter_settling(run, key, live);
  write_endpoint_and_local2global(run, local2global);
  if (accepted.claim) {
    auto claim = features::password_claim(runtime, run.name, accepted.password, *accepted.claim);
    co_await std::move(claim);
  }
  // Step 14: a user's first terminal counts as a login; the peak of online
  // users only rises.
  if (const auto statistics = run.execution.services.login->login_statistics()) {
    auto first = runtime.registry->is_first_terminal(key);
    if (!first || !*first || **first) statistics->add_login();
    if (auto online = runtime.registry->count_online_users()) {
      std::uint64_t peak = statistics->online_users_peak.load();
      while (*online > peak && !statistics->online_users_peak.compare_exchange_weak(peak, *online)) {
      }
    }
  }
  // Step 15: a friend's login is told to the operators who follow friends.
  if (accepted.account && runtime.login_auth) {
    auto check = runtime.login_auth->check_friend_account(*accepted.account);
    auto is_friend = co_await std::move(check);
    if (!is_friend) {
      observability::write_event_line("BRELLIX_FRIEND_NOTICE_DEGRADED {} error={}", run.trace->display(),
                                      registry::describe(is_friend.error()));
    } else if (*is_friend) {
      const std::string ip = run.address.text();
      const std::string text = texts::render_protocol_text(
          texts::Key::FRIEND_LOGIN, runtime.locale, {{"username", run.name}, {"software", run.client}, {"ip", ip}});
      auto record = observability::new_admin_action(observability::NoticeKind::FriendLogin,
                                                    observability::NoticeSourceKind::Server, runtime.server_name,
                                                    run.name);
      observability::add_admin_action_field(record, observability::NoticeField::Client, run.client);
      observability::add_admin_action_field(record, observability::NoticeField::Ip, ip);
      features::send_friend_operator_notice(runtime, text, std::move(record));
    }
  }
  if (features::login_state_notice_due(runtime, key)) {
    // The level, leech and cloak notices go to the linked servers too.
    auto state = features::send_login_state_notice(runtime, key, run.execution.services.commands.links.get());
    auto own_frames = co_await std::move(state);
    push_own_notice(runtime, key, std::move(own_frames));
  }
  if (accepted.account) {
    persistence::Blob id(accepted.account->begin(), accepted.account->end());
    auto floor = features::apply_login_point_floor(runtime, key, std::move(id));
    auto balance = co_await std::move(floor);
    if (balance) (void)runtime.registry->push_frame_to_session(key, std::move(*balance));
  }
  // An empty mailbox read with the account leaves nothing to deliver.
  if (!run.unread_messages || !run.unread_messages->empty()) {
    auto offline = features::deliver_offline_messages_at_login(runtime, key, std::move(run.unread_messages));
    co_await std::move(offline);
  }
  // Step 17's hand-over: the task settles the session's shares and enters
  // its channels; the login does not wait for it.
  settling.hand_over();

  const auto& peer = run.request->identity.peer;
  const auto& local = run.request->identity.local;
  using Family = session_command::PeerAddress::Family;
  if (peer.family == Family::V4 && local.family == Family::V4 && peer.bytes != local.bytes && runtime.login_auth) {
    runtime.login_auth->count_client_software_login(run.client);
  }
}

// Step 1: the limits the commit enforces under the registry's lock. A
// friend's exemption was decided by the authentication; the commit keeps
// the per-address rule for levels below Moderator.
std::optional<std::uint64_t> per_address_limit_of(const LoginRun& run, const Accepted& accepted) {
  const auto& settings = *run.settings;
  if (accepted.level <= registry::kLevelUser && !features::is_lan_address(run.address) &&
      settings.max_connections_per_ip != 0) {
    return settings.max_connections_per_ip;
  }
  return std::nullopt;
}

// Step 4: a client on the local network registers under the server's
// global IPv4 address and is told so, after the message of the day.
features::Local2GlobalOutcome apply_local2global(LoginRun& run, const Accepted& accepted,
                                                 registry::EncodedFrames& motd) {
  const auto& runtime = run.execution.runtime;
  const std::uint32_t detected = run.execution.services.login->detected_external_ipv4();
  const features::Local2GlobalOutcome local2global =
      features::classify_local2global(settings::local2global_word(*run.settings), detected, run.address, accepted.level);
  if (local2global.kind == features::Local2GlobalKind::Replaced) {
    run.address = local2global.global_address();
    auto notice = features::build_local2global_notice(runtime, local2global, run.encoding);
    if (notice) {
      motd.push_back(std::move(*notice));
    } else {
      observability::write_event_line("BRELLIX_LOCAL2GLOBAL_NOTICE_DEGRADED {} error={}", run.trace->display(),
                                      notice.error());
    }
  }
  return local2global;
}

// Step 5: an access rule that asks for consent at every login clears the
// stored approval; the login goes on whatever the store answers.
// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<void> clear_consent_if_asked(LoginRun& run) {
  const auto& runtime = run.execution.runtime;
  runtime::BlockingPool* pool = &run.execution.services.commands.blocking_pool.get();
  if (run.clear_consent && runtime.database && features::consent_document_of(runtime).enabled) {
    auto job = [database = runtime.database, name = run.name] {
      return persistence::reset_login_consent(persistence::LoginConsentStore{*database, {}}, name);
    };
    auto cleared = co_await runtime::run_blocking(*pool, std::move(job));
    if (!cleared || !*cleared) observability::write_event_line("BRELLIX_ACCESS_CONSENT_CLEAR_FAILED");
  }
}

// Step 6: the commit of the reserved terminal; the outcome to end with when
// the registry refuses it.
std::expected<registry::OpenFlag, CommandOutcome> commit_login(LoginRun& run, const Accepted& accepted,
                                                               const registry::SessionKey& key,
                                                               std::optional<std::uint64_t> per_address_limit) {
  const auto& runtime = run.execution.runtime;
  const auto& settings = *run.settings;
  std::optional<registry::AuthorizationCookie> cookie;
  if (run.request->negotiated_capabilities) {
    cookie = session_command::authorization_cookie_of(*run.request->negotiated_capabilities,
                                                      run.request->fingerprint);
  }
  registry::AdmissionOptions options{run.password,
                                     run.address,
                                     std::move(cookie),
                                     0,
                                     0,
                                     per_address_limit,
                                     settings.max_new_logins_per_minute,
                                     std::nullopt};
  if (settings.max_new_logins_per_minute != 0 && accepted.level < registry::kLevelModerator) {
    options.login_rate_mode = true;
  }
  auto committed = runtime.registry->commit_session(key, login_record_of(run, accepted), run.request->egress,
                                                    std::move(options));
  if (committed) return std::move(*committed);
  using E = registry::SessionRegistryError;
  if (committed.error() == E::ConnectionLimitReached) {
    run.trace->set_reason(Reason::ConnectionLimit);
    return std::unexpected(run.reject_with_payload(texts::render_too_many_same_ip_bytes(runtime.locale, run.encoding),
                                                   RegisteredLoginRejection::InvalidLogin, LoginRun::Fallback::NoFrame));
  }
  if (committed.error() == E::NewLoginRateLimitReached) {
    run.trace->set_reason(Reason::ServerFull);
    auto count = runtime.registry->count_terminals();
    if (!count) return std::unexpected(CommandOutcome::FailedWithoutReply);
    return std::unexpected(
        run.reject_with_payload(texts::render_new_login_rate_limit_bytes(runtime.locale, *count, run.encoding),
                                RegisteredLoginRejection::InvalidLogin, LoginRun::Fallback::NoFrame));
  }
  run.trace->abort("commit", Reason::SessionRegistrationFailed, registry::describe(committed.error()));
  return std::unexpected(run.reject(committed.error() == E::UsernameUnavailable
                                        ? RegisteredLoginRejection::DuplicateUsername
                                        : RegisteredLoginRejection::Infrastructure));
}

// Steps 7 to 9, on the committed terminal: its ports and whois flag, its
// share side (a share session, or one due at its first share) and its place
// in the live channel registry. The outcome to end with when one fails,
// after the rollback; nothing to go on.
std::optional<CommandOutcome> place_committed_terminal(LoginRun& run, const Accepted& accepted,
                                                       const registry::SessionKey& key,
                                                       std::unique_ptr<session_command::SessionRegistration>& registration,
                                                       const registry::OpenFlag& open_flag,
                                                       std::shared_ptr<session_command::ShareSession>& share,
                                                       bool& share_due) {
  const auto& runtime = run.execution.runtime;
  auto* services = run.execution.services.login.get();

  // Step 7: the connection's ports and the whois flag on the terminal.
  const auto& peer = run.request->identity.peer;
  const auto& local = run.request->identity.local;
  auto whois = registry::record_terminal_connection_ports(*runtime.registry, key, peer.port, local.port,
                                                         accepted.state.mode_whois);
  if (!whois) {
    run.trace->abort("whois-state", Reason::SessionRegistrationFailed, registry::describe(whois.error()));
    registration.reset();
    return run.reject(RegisteredLoginRejection::Infrastructure);
  }

  // Step 8: the share session.
  const std::string lowered = login_ascii_lower(run.name);
  auto opened = services->open_share_session(key, lowered, run.address, open_flag);
  if (opened) {
    share = std::move(opened->session);
    share_due = opened->due;
  } else if (opened.error().terminal) {
    observability::write_event_line("BRELLIX_SHARE_SESSION_ACTIVATION_FAILED {} error_id={}", run.trace->display(),
                                    opened.error().word);
    run.trace->abort("share-activation", Reason::ShareActivationFailed, opened.error().word);
    registration.reset();
    return run.reject(RegisteredLoginRejection::Infrastructure);
  } else {
    observability::write_event_line("BRELLIX_SHARE_SESSION_ACTIVATION_FAILED {} error_id={} login=without-shares",
                                    run.trace->display(), opened.error().word);
  }

  // Step 9: the session's place in the live channel registry.
  if (!channels::register_channel_session(run.execution.services.channels, key)) {
    run.trace->abort("channel-membership", Reason::SessionRegistrationFailed, "activate");
    release_share(run, share);
    registration.reset();
    return run.reject(RegisteredLoginRejection::Infrastructure);
  }
  return std::nullopt;
}

// Step 10: the login time of a registered account. The outcome to end
// with when the clock cannot give one, after the rollback; nothing to go on.
runtime::Awaitable<std::optional<CommandOutcome>> record_login_time(
    // kept alive by: the login command, which owns the run and awaits this step
    LoginRun& run,
    // kept alive by: activate_login, which owns the accepted decision and awaits this step
    const Accepted& accepted,
    // kept alive by: activate_login, which owns the registration and awaits this step
    std::unique_ptr<session_command::SessionRegistration>& registration,
    // kept alive by: activate_login, which owns the share session and awaits this step
    std::shared_ptr<session_command::ShareSession>& share) {
  const auto& runtime = run.execution.runtime;
  if (!accepted.account) co_return std::nullopt;
  const std::uint64_t now = run.now_unix;
  if (now == 0) {
    run.trace->abort("clock", Reason::Other, "clock before the Unix epoch");
    release_share(run, share);
    registration.reset();
    co_return run.reject(RegisteredLoginRejection::Infrastructure);
  }
  // The last address and time are bookkeeping: a store that cannot take
  // them (a full disk, say) costs the record, never the login.
  if (accepted.level > registry::kLevelLeech) {
    auto write = runtime.login_auth->record_account_last_address(*accepted.account, static_cast<std::int64_t>(now),
                                                                 run.address);
    if (auto recorded = co_await std::move(write); !recorded) {
      observability::write_event_line("BRELLIX_LOGIN_RECORD_DEGRADED {} error={}", run.trace->display(),
                                      registry::describe(recorded.error()));
    }
  }
  co_return std::nullopt;
}

// The acknowledgement (3) and the two identity lines (621) of step 2.
using Acknowledgement = std::array<protocol::SharedBytes, 3>;

// Enough for a server's encodings and a rename or two; the oldest goes first.
constexpr std::size_t kKeptAcknowledgements = 4;

// The acknowledgement frames are the same for every login that shares the
// server's name, alias, the client's encoding and the payload limit: each
// worker keeps those it has built, and a login takes a copy (a reference
// count per frame) instead of encoding three frames. The error is the
// login trace's text for a refusal.
std::expected<Acknowledgement, std::string> login_acknowledgement(const features::CommandRuntime& runtime,
                                                                  protocol::Encoding encoding) {
  struct Built {
    std::string name;
    std::string alias;
    protocol::Encoding encoding = protocol::Encoding::Utf8;
    std::uint64_t max_payload = 0;
    Acknowledgement frames;
  };
  thread_local std::vector<Built> built;  // this worker's own: no lock
  for (const Built& entry : built) {
    if (entry.encoding == encoding && entry.max_payload == runtime.max_payload && entry.name == runtime.server_name &&
        entry.alias == runtime.server_alias) {
      return entry.frames;
    }
  }
  auto frames =
      features::build_server_identity_frame(runtime.server_name, runtime.server_alias, encoding, runtime.max_payload);
  if (!frames) return std::unexpected(std::move(frames.error().text));
  if (frames->size() != 3) return std::unexpected(std::string("frame count"));
  Acknowledgement out{(*frames)[0], (*frames)[1], (*frames)[2]};
  if (built.size() >= kKeptAcknowledgements) built.erase(built.begin());
  built.push_back(Built{runtime.server_name, runtime.server_alias, encoding, runtime.max_payload, out});
  return out;
}

// Step 11: the hand-over of the terminal to its session. False when the
// session left before it (the trace has the reason).
bool hand_over_login(LoginRun& run, const registry::SessionKey& key,
                     std::unique_ptr<session_command::SessionRegistration> registration,
                     std::shared_ptr<session_command::ShareSession>& share, bool share_due,
                     const registry::OpenFlag& open_flag,
                     const Acknowledgement& acknowledgement, registry::EncodedFrames motd) {
  if (run.reply_closed()) {
    run.trace->set_reason(Reason::DisconnectedDuringLogin);
    release_share(run, share);
    registration.reset();
    return false;
  }
  session_command::LoginAccepted handed;
  handed.registration = std::move(registration);
  handed.session_key = key;
  handed.user_name = run.name;
  // The session's login identifier, which its channel list and member list
  // requests (617, 827, 830) carry; without one the session ends on them.
  handed.channel_list = key.generation;
  handed.share_session = share;
  handed.share_due = share_due;
  handed.open_flag = open_flag;
  handed.welcome.first = acknowledgement[0];
  handed.welcome.second = acknowledgement[1];
  handed.welcome.third = acknowledgement[2];
  handed.welcome.list = std::move(motd);
  if (!run.send(std::move(handed))) {
    // The session left while the verdict was on its way: the registration
    // went with the undelivered verdict, which ran its cleanup.
    run.trace->set_reason(Reason::DisconnectedDuringLogin);
    release_share(run, share);
    return false;
  }
  return true;
}

}  // namespace

// kept alive by: the login command, which owns the run and awaits this step
runtime::Awaitable<CommandOutcome> activate_login(LoginRun& run, registry::LoginCheckOutcome decision) {
  const auto& runtime = run.execution.runtime;
  const Accepted accepted = accepted_of(decision, *run.settings);
  const auto per_address_limit = per_address_limit_of(run, accepted);

  // Step 2: the acknowledgement.
  const auto acknowledgement = login_acknowledgement(runtime, run.encoding);
  if (!acknowledgement) {
    run.trace->abort("success-response", Reason::Other, acknowledgement.error());
    co_return run.reject(RegisteredLoginRejection::Encoding);
  }

  // Step 3: the message of the day.
  features::MotdRecipient recipient{accepted.level, run.name, run.client, run.request->login.link_speed, run.encoding};
  auto motd_lines = features::render_motd_with_statistics(runtime, std::move(recipient), run.trace->display(), nullptr);
  registry::EncodedFrames motd = co_await std::move(motd_lines);

  const features::Local2GlobalOutcome local2global = apply_local2global(run, accepted, motd);
  // Each step below that has nothing to do for this login is not entered:
  // a coroutine frame per step and login is not free.
  if (run.clear_consent) {
    auto consent = clear_consent_if_asked(run);
    co_await std::move(consent);
  }

  // Step 6: the commit.
  if (!run.reservation) {
    run.trace->abort("reservation", Reason::SessionRegistrationFailed, "missing");
    co_return CommandOutcome::FailedWithoutReply;
  }
  const registry::SessionKey key = run.reservation->key();
  auto committed = commit_login(run, accepted, key, per_address_limit);
  if (!committed) co_return committed.error();
  // From here the registration owns the terminal: dropping it (a rollback
  // below, or a login dropped at an await) runs the full session cleanup.
  run.reservation->committed();
  auto registration = std::make_unique<session_command::SessionRegistration>(run.execution.cleanup_route, key);
  std::shared_ptr<session_command::ShareSession> share;
  bool share_due = false;
  if (auto ended = place_committed_terminal(run, accepted, key, registration, *committed, share, share_due)) {
    co_return *ended;
  }
  if (accepted.account) {
    auto recording = record_login_time(run, accepted, registration, share);
    if (auto ended = co_await std::move(recording)) co_return *ended;
  }
  if (!hand_over_login(run, key, std::move(registration), share, share_due, *committed, *acknowledgement,
                       std::move(motd))) {
    co_return CommandOutcome::FailedWithoutReply;
  }

  // Step 12 on: the session engine owns the session.
  run.trace->disarm();
  auto after = after_hand_over(run, accepted, key, *committed, local2global);
  co_await std::move(after);
  co_return CommandOutcome::LoginActivated;
}

}  // namespace brellix::features
