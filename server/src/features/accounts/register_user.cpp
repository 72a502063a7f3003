#include "features/accounts/register_user.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "features/accounts/account_operations.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/live_user_changes.h"
#include "features/command/operation_steps.h"
#include "features/command/reserved_nicks.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/passwords.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "registry/terminal_lookups.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

using texts::Key;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An account created with a password has never been seen online.
constexpr std::int64_t kNeverSeen = 946702800;

std::int64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(seconds.count(), 0);
}

std::int64_t clamped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The stored state word of a live terminal: muzzle 0x1, ERROR 0x2, cloak
// 0x8, KILL 0x200, LEVEL 0x400, CLOAK 0x8000, WHOIS 0x40000, MFRIEND
// 0x10000000, as the next login reads them back.
std::int64_t encode_terminal_state_bits(const registry::TerminalIdentity& identity, bool mode_whois) {
  std::uint64_t bits = 0;
  const std::uint64_t mode = identity.user_mode;
  if (identity.muzzled) bits |= 0x1;
  if (identity.cloaked) bits |= 0x8;
  bits |= mode & (registry::kModeError | registry::kModeKill | registry::kModeLevel | registry::kModeCloak |
                  registry::kModeMfriend);
  if (mode_whois) bits |= registry::kModeWhois;
  return static_cast<std::int64_t>(bits);
}

persistence::WallopPreferenceChange wallop_preference_of(std::uint64_t mode) {
  return (mode & registry::kModeWallop) != 0 ? persistence::WallopPreferenceChange::Hidden
                                             : persistence::WallopPreferenceChange::Visible;
}

}  // namespace

bool meets_password_minimum_length(const CommandRuntime& runtime, std::string_view password, protocol::Encoding encoding) {
  std::uint8_t minimum = runtime.settings ? runtime.settings->minimum_password_length.load() : 0;
  if (minimum == 0) return true;
  persistence::WipedText decoded(protocol::decode_text(password, encoding).value_or(std::string()));
  if (decoded->empty() && !password.empty()) return false;
  std::size_t characters = 0;
  std::size_t offset = 0;
  while (offset < decoded->size() && support::next_code_point(*decoded, offset)) ++characters;
  return characters >= minimum;
}

bool is_password_allowed(const CommandRuntime& runtime, std::string_view password, std::string_view username,
                         protocol::Encoding encoding) {
  auto decoded_or = protocol::decode_text(password, encoding);
  if (!decoded_or) return false;
  persistence::WipedText decoded(std::move(*decoded_or));
  if (equals_ignoring_ascii_case(*decoded, username)) return false;
  return !(runtime.password_deny_list && (*runtime.password_deny_list)(*decoded));
}

std::optional<persistence::AccountRegistration> registration_of_local_user(const CommandRuntime& runtime,
                                                                           const registry::SessionKey& key) {
  if (!runtime.registry) return std::nullopt;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot || !(*snapshot)->is_open()) return std::nullopt;
  auto held = registry::snapshot_terminal_identity(*runtime.registry, key);
  if (!held || !*held || !(*held)->password) return std::nullopt;
  const auto& identity = (*held)->login.identity;
  const auto& transfers = *(*held)->login.transfers;
  persistence::AccountRegistration request;
  request.username = identity.nick;
  request.level = static_cast<std::int64_t>(identity.level);
  request.password = std::string((*held)->password->view());
  request.encoded = false;
  request.downloads = clamped(transfers.total_downloads);
  request.uploads = clamped(transfers.total_uploads);
  request.last_ipv4 = identity.login_value.value_or(0);
  request.state_bits = encode_terminal_state_bits(identity, (*held)->mode_whois);
  request.wallop_preference = wallop_preference_of(identity.user_mode);
  return request;
}

std::optional<persistence::AccountRegistration> registration_of_remote_user(const CommandRuntime& runtime,
                                                                            std::string_view nick,
                                                                            const registry::OwningLink& owner) {
  if (!runtime.egress) return std::nullopt;
  auto again = runtime.egress->remote_users().lookup_remote_user(std::string(nick));
  if (!again || !*again || (*again)->owning_link() != owner || !(*again)->credential) return std::nullopt;
  const registry::RemoteUserRecord& record = **again;
  persistence::AccountRegistration request;
  request.username = record.nick;
  request.level = static_cast<std::int64_t>(record.level);
  request.password = std::string(record.credential->view());
  request.encoded = true;
  request.downloads = std::max<std::int64_t>(record.downloads, 0);
  request.uploads = std::max<std::int64_t>(record.uploads, 0);
  request.last_ipv4 = record.login_value;
  std::uint64_t state = record.user_mode;
  if (record.flags & 0x1) state |= 0x1;
  if (record.flags & 0x2) state |= 0x8;
  request.state_bits = clamped(state);
  request.wallop_preference = wallop_preference_of(record.user_mode);
  return request;
}

namespace {

// A register (10200) as read: the name it registers, decoded.
struct RegisterArguments {
  protocol::RegisterCommand parsed;
  std::string name;
};

// The account about to be written and, for a local user, the session whose
// terminals take the registration.
struct PreparedRegistration {
  persistence::AccountRegistration request;
  std::optional<registry::SessionKey> local_target;
};

using Prepared = std::expected<PreparedRegistration, PrivilegedOutcome>;

// Reads the command and checks the actor's rights and the password rules;
// the refusal otherwise. `confirmed`: the actor-level rule is skipped.
std::expected<RegisterArguments, PrivilegedOutcome> read_register_command(const PrivilegedCommand& command,
                                                                       bool confirmed) {
  std::optional<protocol::RegisterCommand> parsed;
  if (command.message) {
    auto message = protocol::parse_10200(*command.message);
    if (message) parsed.emplace(std::move(*message));
  }
  if (!parsed) {
    return std::unexpected(
        refuse_with(command, texts::render_wrong_number_of_arguments_bytes(command.runtime.locale, command.encoding)));
  }
  if (!confirmed && command.actor_level < registry::kLevelModerator) {
    return std::unexpected(
        refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding)));
  }
  auto decoded = protocol::decode_text(parsed->nick.view(), command.encoding);
  if (!decoded) {
    return std::unexpected(
        refuse_with(command, texts::render_wrong_number_of_arguments_bytes(command.runtime.locale, command.encoding)));
  }
  if (parsed->password) {
    auto password = parsed->password->view();
    if (!meets_password_minimum_length(command.runtime, password, command.encoding) ||
        !is_password_allowed(command.runtime, password, *decoded, command.encoding)) {
      return std::unexpected(
          refuse_with(command, texts::render_wrong_number_of_arguments_bytes(command.runtime.locale, command.encoding)));
    }
  }
  return RegisterArguments{std::move(*parsed), std::move(*decoded)};
}

// The level a new account takes ("1" when none is given): above 0 and below
// the actor's, for a name that may be registered; the refusal otherwise.
std::expected<std::uint8_t, PrivilegedOutcome> new_account_level(const PrivilegedCommand& command,
                                                              const RegisterArguments& arguments) {
  const auto& parsed = arguments.parsed;
  std::string level_text = parsed.level ? protocol::decode_text(parsed.level->view(), command.encoding).value_or("")
                                        : std::string("1");
  auto level = parse_level_word(level_text);
  if (!level) {
    return std::unexpected(
        refuse_with(command, texts::render_invalid_level_bytes(command.runtime.locale, level_text, command.encoding)));
  }
  if (*level == 0 || *level >= command.actor_level) {
    return std::unexpected(
        refuse_with(command, texts::render_permission_denied_body_bytes(command.runtime.locale, command.encoding)));
  }
  if (!persistence::validate_account_name(arguments.name, persistence::wide_name_mode()) ||
      is_nick_reserved(command.runtime, arguments.name)) {
    return std::unexpected(refuse_with(
        command, texts::render_register_invalid_username_bytes(command.runtime.locale, arguments.name, command.encoding)));
  }
  return *level;
}

// A new account for a name, with the password the command gives.
runtime::Awaitable<Prepared> prepare_password_account(PrivilegedCommand command, RegisterArguments arguments) {
  std::optional<Prepared> prepared;
  const auto& runtime = command.runtime;
  const auto& name = arguments.name;
  do {
    auto level = new_account_level(command, arguments);
    if (!level) {
      prepared = std::unexpected(std::move(level.error()));
      break;
    }
    auto existing = co_await lookup_registered_account(runtime, name);
    if (!existing) {
      prepared = std::unexpected(storage_failure_of(command));
      break;
    }
    if (*existing) {
      prepared = std::unexpected(refuse_with(
          command, texts::render_register_exists_bytes(runtime.locale, (*existing)->username, command.encoding)));
      break;
    }
    auto id = persistence::new_account_id();
    if (!id) {
      prepared = std::unexpected(PrivilegedOutcome::failed());
      break;
    }
    // The password is decoded to text before it is encoded for storage.
    auto plain_or = protocol::decode_text(arguments.parsed.password->view(), command.encoding);
    persistence::WipedText plain(plain_or ? std::move(*plain_or) : std::string());
    PreparedRegistration registration;
    auto& request = registration.request;
    request.new_id = *id;
    request.username = name;
    request.password = persistence::slavanap_encode_password(*plain);
    request.encoded = true;
    request.level = *level;
    request.last_seen = kNeverSeen;
    prepared = std::move(registration);
  } while (false);
  co_return std::move(*prepared);
}

// The account of the user online under the name, from what it logged in
// with; the refusal or the failure when it is not online as resolved.
Prepared registration_of_online_user(const PrivilegedCommand& command, const std::string& name) {
  const auto& runtime = command.runtime;
  if (!runtime.egress) return std::unexpected(PrivilegedOutcome::failed());
  auto resolved = runtime.egress->resolve_named_target(name);
  if (!resolved) return std::unexpected(PrivilegedOutcome::failed());
  PreparedRegistration registration;
  // The account takes over what the user logged in with: its credential,
  // its counters, its address and its user mode.
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved)) {
    auto held = registration_of_local_user(runtime, local->target.key);
    if (!held) return std::unexpected(PrivilegedOutcome::failed());
    registration.request = std::move(*held);
    registration.local_target = local->target.key;
  } else if (auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved)) {
    auto held = registration_of_remote_user(runtime, remote->nick, remote->owner);
    if (!held) return std::unexpected(PrivilegedOutcome::failed());
    registration.request = std::move(*held);
  } else {
    return std::unexpected(refuse_with(
        command, std::string(texts::lookup_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, runtime.locale)) + name +
                     std::string(texts::lookup_protocol_text(Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, runtime.locale))));
  }
  return registration;
}

// The account of a user who is online, registered as it is.
runtime::Awaitable<Prepared> prepare_online_account(PrivilegedCommand command, std::string name) {
  std::optional<Prepared> prepared;
  const auto& runtime = command.runtime;
  const std::int64_t now = unix_now();
  do {
    auto registration = registration_of_online_user(command, name);
    if (!registration) {
      prepared = std::move(registration);
      break;
    }
    auto existing = co_await lookup_registered_account(runtime, name);
    if (!existing) {
      prepared = std::unexpected(storage_failure_of(command));
      break;
    }
    if (*existing) {
      prepared = std::unexpected(refuse_with(
          command, texts::render_register_already_online_bytes(
                       runtime.locale,
                       level_display_name(runtime,
                                          static_cast<std::uint8_t>(std::clamp<std::int64_t>((*existing)->level, 0, 5))),
                       (*existing)->username, command.encoding)));
      break;
    }
    auto id = persistence::new_account_id();
    if (!id) {
      prepared = std::unexpected(PrivilegedOutcome::failed());
      break;
    }
    registration->request.new_id = *id;
    registration->request.last_seen = now;
    prepared = std::move(registration);
  } while (false);
  co_return std::move(*prepared);
}

// What follows a written account: the actor's reply line, the local user's
// terminals, and the REGISTER notice.
void announce_registration(const PrivilegedCommand& command, const std::string& registered_name,
                           std::uint8_t registered_level, const std::string& level_name,
                           const std::optional<registry::SessionKey>& local_target) {
  const auto& runtime = command.runtime;
  if (!command.actor_origin) send_reply_line(runtime, registered_name);
  if (local_target &&
      (!runtime.live_changes || !runtime.live_changes->apply_registration_to_terminals(*local_target, registered_level))) {
    observability::write_event_line("BRELLIX_ADMIN_REGISTER_DEGRADED local-session-projection");
  }
  auto text = texts::render_register_wallop(runtime.locale, command.actor_name, registered_name, level_name);
  auto record = observability::new_admin_action_with_level(observability::NoticeKind::Register,
                                                           observability::NoticeSourceKind::Actor, command.actor_name,
                                                           registered_name, level_name, registered_level);
  (void)send_privileged_target_notice(runtime, kCategoryRegister, text, std::move(record));
}

// The relayed payload carries the password as the command did; a command
// that came from a link is never relayed again.
runtime::Awaitable<void> relay_registration(PrivilegedCommand command, protocol::SharedBytes command_payload) {
  const auto& runtime = command.runtime;
  auto relay = read_link_relay(runtime);
  if (relay && !command.actor_origin) {
    const protocol::SharedBytes& whole = command.relayed_payload ? *command.relayed_payload : command_payload;
    auto payload = protocol::decode_text(whole.view(), command.encoding);
    if (payload) {
      persistence::WipedText relayed(std::move(*payload));
      auto sent = co_await relay->broadcast_privileged_text(10200, command.actor_name, *relayed, false);
      if (!sent) observability::write_event_line("BRELLIX_ADMIN_REGISTER_DEGRADED link-broadcast");
    }
  }
}

// The actor told of the registration from the confirmation's source.
PrivilegedOutcome confirmed_registration(const PrivilegedCommand& command,
                                      const std::optional<ServerTextSource>& confirmation,
                                      const std::string& registered_name, const std::string& level_name) {
  const auto& runtime = command.runtime;
  PrivilegedOutcome done = PrivilegedOutcome::completed();
  if (confirmation) {
    auto bytes = texts::render_register_wallop_bytes(runtime.locale, command.actor_name, registered_name, level_name,
                                                     command.encoding);
    if (bytes) {
      if (auto frame = build_server_text_frame(runtime, *confirmation, bytes->view(), command.encoding)) {
        done.replies.push_back(std::move(*frame));
      }
    }
  }
  return done;
}

}  // namespace

runtime::Awaitable<PrivilegedOutcome> register_user_account(PrivilegedCommand command,
                                                         std::optional<ServerTextSource> confirmation) {
  std::optional<PrivilegedOutcome> outcome;
  const auto& runtime = command.runtime;
  if (confirmation) command.reply_source = confirmation;
  do {
    auto arguments = read_register_command(command, confirmation.has_value());
    if (!arguments) {
      outcome = std::move(arguments.error());
      break;
    }
    const protocol::SharedBytes command_payload = arguments->parsed.payload;
    std::optional<Prepared> prepared;
    if (arguments->parsed.password) {
      prepared = co_await prepare_password_account(command, std::move(*arguments));
    } else {
      auto name = std::move(arguments->name);
      prepared = co_await prepare_online_account(command, std::move(name));
    }
    if (!*prepared) {
      outcome = std::move(prepared->error());
      break;
    }
    auto& request = (*prepared)->request;
    request.created_by = command.actor_name;
    const std::string registered_name = request.username;
    const auto registered_level = static_cast<std::uint8_t>(std::clamp<std::int64_t>(request.level, 0, 5));

    if (!target_identity_matches(runtime, command.actor, command.actor_name, command.actor_level,
                                 command.actor_origin)) {
      persistence::wipe_secret(request.password);
      outcome = PrivilegedOutcome::failed();
      break;
    }
    // A store that cannot take the account (a full disk, a name registered
    // meanwhile) changes nothing; the actor is told and its session goes on.
    bool written = co_await write_account_registration(runtime, std::move(request));
    if (!written) {
      outcome = storage_failure_of(command);
      break;
    }
    auto level_name = level_display_name(runtime, registered_level);
    announce_registration(command, registered_name, registered_level, level_name, (*prepared)->local_target);
    co_await relay_registration(command, command_payload);
    outcome = confirmed_registration(command, confirmation, registered_name, level_name);
  } while (false);
  co_return std::move(*outcome);
}

runtime::Awaitable<std::expected<void, AdminActionError>> register_user_for_admin(CommandRuntime runtime,
                                                                                 std::string name, std::string password,
                                                                                 std::uint8_t level) {
  persistence::WipedText secret(std::move(password));
  std::expected<void, AdminActionError> result = std::unexpected(AdminActionError::Unavailable);
  auto console = read_console_name(runtime);
  if (console.empty()) {
    result = std::unexpected(AdminActionError::Unavailable);
  } else if (!fits_one_field(name) || !fits_one_field(*secret)) {
    // A value that cannot travel as one field of the register payload.
    result = std::unexpected(AdminActionError::Rejected);
  } else {
    PrivilegedCommand command;
    command.runtime = std::move(runtime);
    command.actor = CommandActor::remote();
    command.actor_name = std::move(console);
    command.actor_level = registry::kLevelConsole;
    command.encoding = protocol::Encoding::Utf8;
    persistence::WipedText text(quote_field_if_spaced(name) + " " + quote_field_if_spaced(*secret) + " nomail " +
                                std::to_string(level));
    // The message's bytes hold the password: wiped when this call ends.
    persistence::WipedPayload payload(*text);
    command.message = protocol::Message{10200, payload.bytes()};
    auto outcome = co_await register_user_account(std::move(command), std::nullopt);
    result = admin_result_of(outcome);
  }
  co_return result;
}

}  // namespace brellix::features
