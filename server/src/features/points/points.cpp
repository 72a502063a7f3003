#include "features/points/points.h"

#include <limits>
#include <utility>
#include <vector>

#include "features/accounts/accounts.h"
#include "features/command/message_delivery.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "features/command/privileged_command.h"
#include "observability/event_line.h"
#include "points/point_repository.h"
#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/scalars.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "session_command/command_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;

void degraded(std::string_view error_id) {
  observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id={}", error_id);
}

points::PointRepository repository_of(const features::CommandRuntime& runtime) {
  return points::PointRepository{*runtime.database, nullptr};
}

// A store call under the login-authentication worker limit, on the blocking
// pool; nothing when the limit or the store is unavailable. A quick call (one
// indexed read on a pooled connection) runs on the caller's own thread while
// a permit of the limit is free at once: a channel message reads the points
// settings before its sender is answered, and a trip to the pool and back
// would hold the sender's next message for a whole turn of its worker.
template <typename Call>
auto run_point_store_call(features::CommandRuntime runtime, Call call, bool quick = false)
    -> runtime::Awaitable<std::optional<typename std::invoke_result_t<Call&>::value_type>> {
  using T = typename std::invoke_result_t<Call&>::value_type;
  std::optional<T> answer;
  if (runtime.login_auth) {
    std::optional<registry::LoginAuthResult<T>> done;
    if (quick) {
      done.emplace(co_await runtime.login_auth->run_quick_store_call(std::move(call)));
    } else {
      done.emplace(co_await runtime.login_auth->run_store_call(std::move(call)));
    }
    if (*done) answer.emplace(std::move(**done));
  }
  co_return answer;
}

// The registered account of a name: nothing on failure, an empty optional
// inside for no account.
runtime::Awaitable<std::optional<std::optional<persistence::RegisteredAccount>>> find_account(
    features::CommandRuntime runtime, std::string_view name) {
  std::optional<std::optional<persistence::RegisteredAccount>> answer;
  auto found = co_await features::lookup_registered_account(runtime, name);
  if (found) answer.emplace(std::move(*found));
  co_return answer;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Delivers the receiver's notice lines in order; stops at the first line
// that cannot be encoded or delivered.
runtime::Awaitable<void> send_transfer_notices(features::CommandRuntime runtime,
                                               registry::Resolution<registry::LocalUserRoute, registry::RemoteUserRoute>::value_type route,
                                               std::string_view sender, std::vector<std::string> lines,
                                               RemoteUserDelivery* remote) {
  for (const auto& line : lines) {
    if (const auto* local = std::get_if<registry::LocalUserRoute>(&route)) {
      auto outcome =
          runtime.egress->deliver(runtime.egress->recipients_of_user(registry::name_key(local->nick)),
                                  registry::DeliveryPayload::user_text(user_text_message(sender, line), false));
      if (outcome == registry::DeliveryOutcome::Delivered) continue;
      if (outcome == registry::DeliveryOutcome::EncodingFailed) {
        degraded("transfer-notice-encoding");
      } else {
        observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-notice-delivery outcome={}",
                                        outcome == registry::DeliveryOutcome::NoLiveTerminal ? "Offline"
                                                                                              : "Unavailable");
      }
      co_return;
    }
    const auto& user = std::get<registry::RemoteUserRoute>(route);
    std::string text = std::string(sender) + " " + line;
    auto encoded = protocol::encode_text(text, protocol::Encoding::Cp932);
    if (!encoded) {
      degraded("transfer-notice-encoding");
      co_return;
    }
    bool delivered = false;
    if (remote) delivered = co_await remote->deliver_to_remote_user(user.stored_name, 205, encoded->to_string());
    if (!delivered) {
      observability::write_event_line("BRELLIX_POINTS_DEGRADED error_id=transfer-notice-delivery outcome=Unavailable");
      co_return;
    }
  }
}

runtime::Awaitable<std::optional<settings::PointSettings>> read_points_settings_now(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime) {
  std::optional<settings::PointSettings> answer;
  if (runtime.database) {
    auto call = [database = runtime.database]() -> registry::StoreResult<std::optional<settings::PointSettings>> {
      auto read = points::read_points_settings(*database);
      if (!read) return std::optional<settings::PointSettings>();
      return std::optional<settings::PointSettings>(std::move(read->settings));
    };
    auto read = co_await run_point_store_call(runtime, std::move(call), true);
    if (read && *read) {
      answer = std::move(**read);
    } else {
      degraded("settings-read");
    }
  }
  co_return answer;
}

}  // namespace

// Not a coroutine for the common answer: every login of an account and
// every credited chat line asks, and the copy of the last read or write
// answers while it is fresh, so the database is read about once a second.
// kept alive by: the calling command, which holds the runtime and awaits this call
runtime::Awaitable<std::optional<settings::PointSettings>> load_points_settings(const features::CommandRuntime& runtime) {
  if (runtime.database) {
    if (auto copy = points::cached_points_settings(*runtime.database)) {
      return runtime::ready<std::optional<settings::PointSettings>>(copy->settings);
    }
  }
  return read_points_settings_now(runtime);
}

runtime::Awaitable<std::optional<std::int64_t>> read_account_point_balance(features::CommandRuntime runtime,
                                                                           std::string_view name) {
  std::optional<std::int64_t> answer;
  if (!runtime.database) co_return answer;
  auto account = co_await find_account(runtime, name);
  if (!account) {
    degraded("balance-account-lookup");
    co_return answer;
  }
  if (!*account) co_return answer;
  auto call = [database = runtime.database,
               id = (*account)->id]() -> registry::StoreResult<std::optional<std::optional<std::int64_t>>> {
    auto read = points::read_point_balance(*database, id);
    if (!read) return std::optional<std::optional<std::int64_t>>();
    if (!*read) return std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>());
    return std::optional<std::optional<std::int64_t>>((*read)->balance);
  };
  auto read = co_await run_point_store_call(runtime, std::move(call));
  if (!read || !*read) {
    degraded("balance-read");
    co_return answer;
  }
  answer = **read;
  co_return answer;
}

runtime::Awaitable<std::optional<std::string>> transfer_points(features::CommandRuntime runtime,
                                                               registry::SessionSnapshot sender,
                                                               settings::PointSettings settings,
                                                               std::string target, std::optional<std::string> amount,
                                                               std::optional<std::string> reason,
                                                               RemoteUserDelivery* remote) {
  std::optional<std::string> reply;
  if (!runtime.database || !runtime.egress) co_return reply;
  auto route = runtime.egress->resolve_user_route(target);
  if (!route) {
    degraded("transfer-target-lookup");
    co_return reply;
  }
  if (std::holds_alternative<std::monostate>(*route)) co_return reply;
  if (!amount) co_return reply;
  std::string_view digits = *amount;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  auto value = protocol::parse_int_literal(digits);
  if (!value) co_return reply;
  if (*value < 0) co_return features::render_text(runtime, Key::POINT_TRANSFER_INVALID_AMOUNT);
  const auto& identity = sender.identity();
  if (identity.level < registry::kLevelModerator && settings.user_transfer_mod_plus_only) {
    co_return features::render_text(runtime, Key::POINT_TRANSFER_MODERATOR_ONLY);
  }
  std::string receiver_name = std::holds_alternative<registry::LocalUserRoute>(*route)
                                  ? std::get<registry::LocalUserRoute>(*route).nick
                                  : std::get<registry::RemoteUserRoute>(*route).nick;
  auto sender_account = co_await find_account(runtime, identity.nick);
  std::optional<std::optional<persistence::RegisteredAccount>> receiver_account;
  if (sender_account) receiver_account = co_await find_account(runtime, receiver_name);
  if (!sender_account || !receiver_account) {
    degraded("transfer-account-lookup");
    co_return reply;
  }
  if (!*sender_account || !*receiver_account) co_return reply;

  using Transfer = points::PointResult<points::TransferredBalances>;
  auto call = [repository = repository_of(runtime), from = (*sender_account)->id, to = (*receiver_account)->id,
               amount = static_cast<std::int64_t>(*value)]() -> registry::StoreResult<Transfer> {
    return points::transfer_points(repository, from, to, amount);
  };
  auto moved = co_await run_point_store_call(runtime, std::move(call));
  if (moved && !*moved && moved->error().kind == points::PointErrorKind::InsufficientBalance) {
    co_return features::render_text(runtime, Key::POINT_TRANSFER_INSUFFICIENT);
  }
  if (!moved || !*moved) {
    degraded("transfer-apply");
    co_return reply;
  }
  const auto balances = **moved;

  std::vector<std::string> lines;
  lines.push_back(features::render_text(runtime, Key::POINT_TRANSFER_NOTICE_TITLE));
  const std::string amount_text = std::to_string(*value);
  lines.push_back(features::render_text(runtime, Key::POINT_TRANSFER_NOTICE_BODY,
                                       {{"sender", identity.nick}, {"amount", amount_text}}));
  if (reason) lines.push_back(features::render_text(runtime, Key::POINT_TRANSFER_NOTICE_REASON, {{"reason", *reason}}));
  co_await send_transfer_notices(runtime, *route, identity.nick, lines, remote);

  const std::string sender_balance = decimal(balances.sender);
  const std::string receiver_balance = decimal(balances.receiver);
  co_return features::render_text(runtime, Key::POINT_TRANSFER_DONE,
                                 {{"sender", identity.nick},
                                  {"sender_balance", sender_balance},
                                  {"receiver", receiver_name},
                                  {"receiver_balance", receiver_balance}});
}

runtime::Awaitable<registry::EncodedFrames> run_point_command(features::CommandRuntime runtime,
                                                              registry::SessionSnapshot sender,
                                                              std::string channel, protocol::SharedBytes text,
                                                              protocol::Encoding encoding, RemoteUserDelivery* remote) {
  registry::EncodedFrames frames;
  const std::string_view payload = text.view();
  auto ranges = protocol::split_fields(payload);
  std::vector<std::string> fields;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    auto decoded = protocol::decode_text(ranges[i].in(payload), encoding);
    if (!decoded) co_return frames;
    fields.push_back(std::move(*decoded));
  }
  std::vector<std::string> replies;
  if (fields.empty()) {
    replies.push_back(features::render_text(runtime, Key::CHANNEL_HELP_POINT));
    const std::string_view own = sender.identity().nick;
    const auto balance = co_await read_account_point_balance(runtime, own);
    if (balance) {
      const std::string balance_text = decimal(*balance);
      replies.push_back(
          features::render_text(runtime, Key::POINT_BALANCE_LINE, {{"username", own}, {"balance", balance_text}}));
    }
  } else {
    auto settings = co_await load_points_settings(runtime);
    if (!settings) co_return frames;
    if (!settings->enabled) {
      replies.push_back(features::render_text(runtime, Key::POINT_FEATURE_DISABLED));
    } else {
      std::optional<std::string> amount;
      if (fields.size() > 1) amount = fields[1];
      std::optional<std::string> reason;
      if (fields.size() > 2) {
        std::vector<std::string_view> words(fields.begin() + 2, fields.end());
        reason = session_command::join_rest_text(words);
      }
      auto answer = co_await transfer_points(runtime, sender, *settings, fields[0], std::move(amount),
                                             std::move(reason), remote);
      if (answer) replies.push_back(std::move(*answer));
    }
  }
  const features::ServerTextSource source = features::ChannelSource{std::move(channel)};
  for (const auto& reply : replies) {
    auto encoded = protocol::encode_text(reply, encoding);
    if (!encoded) continue;
    for (auto& frame : features::build_server_text_frames(runtime, false, source, encoded->view(), encoding)) {
      frames.push_back(std::move(frame));
    }
  }
  co_return frames;
}

runtime::Awaitable<std::optional<protocol::SharedBytes>> apply_login_point_floor(features::CommandRuntime runtime,
                                                                                registry::SessionKey key,
                                                                                persistence::Blob user_id) {
  std::optional<protocol::SharedBytes> frame;
  if (!runtime.database) co_return frame;
  auto settings = co_await load_points_settings(runtime);
  if (!settings) co_return frame;
  auto call = [repository = repository_of(runtime), id = std::move(user_id),
               floor = settings->initial_grant]() -> registry::StoreResult<points::PointResult<std::int64_t>> {
    return points::raise_point_balance_to_minimum(repository, id, floor);
  };
  auto raised = co_await run_point_store_call(runtime, std::move(call));
  if (!raised || !*raised) {
    degraded("login-floor");
    co_return frame;
  }
  if (!settings->enabled || !runtime.registry) co_return frame;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) co_return frame;
  const std::string balance = decimal(**raised);
  auto text = features::render_text(runtime, Key::POINT_LOGIN_BALANCE, {{"balance", balance}});
  auto payload = protocol::encode_text(text, (*snapshot)->identity().encoding);
  if (payload) {
    auto built = protocol::error_frame(payload->view(), runtime.max_payload);
    if (built) frame = std::move(*built);
  }
  if (!frame) degraded("login-balance-encoding");
  co_return frame;
}

runtime::Awaitable<std::string> render_whois_point_suffix(features::CommandRuntime runtime, std::string name) {
  std::string suffix;
  if (!runtime.database) co_return suffix;
  auto settings = co_await load_points_settings(runtime);
  if (!settings) co_return suffix;
  auto balance = co_await read_account_point_balance(runtime, name);
  if (balance && settings->enabled) {
    const std::string balance_text = decimal(*balance);
    suffix = features::render_text(runtime, Key::WHOIS_POINT_SUFFIX, {{"balance", balance_text}});
  }
  co_return suffix;
}

runtime::Awaitable<void> apply_transfer_completion_points(features::CommandRuntime runtime,
                                                          std::uint16_t message_type, registry::SessionKey key) {
  if (message_type != 219 && message_type != 221) co_return;
  auto settings = co_await load_points_settings(runtime);
  if (!settings) co_return;
  std::int64_t delta = 0;
  if (message_type == 219) {
    const std::int64_t cost = settings->transfer_requester_cost;
    delta = cost == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -cost;
  } else {
    delta = settings->transfer_sharer_reward;
  }
  const bool active = settings->enabled && delta != 0;
  if (!runtime.registry) co_return;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot || (*snapshot)->identity().level == registry::kLevelLeech) co_return;
  if (!active || !runtime.database) co_return;
  auto account = co_await find_account(runtime, (*snapshot)->identity().nick);
  if (!account) {
    degraded("move-account-lookup");
    co_return;
  }
  if (!*account) co_return;
  auto call = [repository = repository_of(runtime), id = (*account)->id,
               delta]() -> registry::StoreResult<points::PointResult<points::PointBalanceChange>> {
    return points::apply_point_delta(repository, id, delta);
  };
  auto applied = co_await run_point_store_call(runtime, std::move(call));
  if (!applied || !*applied) degraded("move-apply");
}

}  // namespace brellix::features
