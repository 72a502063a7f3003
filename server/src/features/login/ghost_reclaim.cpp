#include "features/login/ghost_reclaim.h"

#include "features/command/notice_frames.h"
#include "features/command/session_texts.h"
#include "persistence/accounts/credential_encoding.h"
#include "protocol/frame.h"
#include "protocol/link_payloads.h"
#include "protocol/text_payload.h"
#include "registry/event_lines.h"
#include "registry/held_passwords.h"
#include "support/crypto.h"
#include "support/unicode.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

using registry::AccountId;
using registry::RemoteUserRecord;
using registry::SessionKey;
using registry::SharedSecret;
using registry::UserLevel;
using registry::kLevelConsole;
using registry::make_secret;
using registry::name_key;
using registry::write_event_line_formatted;

struct LocalGhostTarget {
  registry::SessionSnapshot terminal;
  SessionKey key;
};
using GhostTarget = std::variant<LocalGhostTarget, RemoteUserRecord>;

using Frames = registry::EncodedFrames;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view password_of(const GhostRequest& request) {
  return request.target->password ? request.target->password->view() : std::string_view();
}

bool quiet_of(const GhostRequest& request) { return request.requester.identity().mode_error; }

Frames text_reply(const GhostRequest& request, const texts::Payload& payload) {
  if (!payload) return {};
  return build_server_text_frames(request.runtime, quiet_of(request), request.reply_source, payload->view(),
                                  request.encoding);
}

Frames permission_denied(const GhostRequest& request) {
  return text_reply(request, texts::render_permission_denied_body_bytes(request.locale, request.encoding));
}

// One list row for a user and its server (nothing when it cannot be encoded).
std::optional<protocol::SharedBytes> ghost_list_row(const GhostRequest& request, std::string_view user,
                                                    std::string_view server) {
  auto frames = ghost_list_row_frames(request.runtime, user, server, request.reply_source, request.encoding);
  if (frames.empty()) return std::nullopt;
  return std::move(frames.front());
}

Frames list_ghosts(const GhostRequest& request) {
  Frames frames;
  const auto& requester = request.requester.identity();
  if (requester.login_value) {
    if (auto summaries = request.registry->list_session_summaries()) {
      std::string own = ascii_lower(requester.nick);
      for (const auto& summary : *summaries) {
        if (ascii_lower(summary.nick) == own || summary.login_value != requester.login_value) continue;
        if (auto row = ghost_list_row(request, summary.nick, request.server_name)) frames.push_back(*row);
      }
    }
    auto remote = request.remote_users->list_remote_users();
    auto owners = request.remote_users->list_link_owners();
    if (remote && owners) {
      for (const auto& user : *remote) {
        if (user.login_value != *requester.login_value) continue;
        auto owner = std::find_if(owners->begin(), owners->end(),
                                  [&](const auto& o) { return std::get<1>(o) == user.route_id; });
        if (owner == owners->end()) {
          write_event_line_formatted("BRELLIX_GHOST_DEGRADED {}", "clone-server-alias-missing");
          continue;
        }
        const std::string& server = std::get<2>(*owner).empty() ? std::get<0>(*owner) : std::get<2>(*owner);
        if (auto row = ghost_list_row(request, user.nick, server)) frames.push_back(*row);
      }
    }
  }
  if (request.reply_source) {
    auto closing = text_reply(request, texts::render_items_listed_bytes(request.locale, frames.size(), request.encoding));
    frames.insert(frames.end(), closing.begin(), closing.end());
  } else if (auto empty = protocol::encode_empty_8120_frame(request.max_payload)) {
    frames.push_back(*empty);
  }
  return frames;
}

bool same_bytes(std::string_view a, std::string_view b) {
  return support::constant_time_equal({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                                      {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// Where a reclaim stands after its synchronous steps.
struct ReclaimPlan {
  std::optional<Frames> done;  // the answer, when the reclaim has ended
  std::optional<GhostTarget> target;
  std::string target_key;
  std::optional<AccountId> account_check;  // a registered local target: checked on the pool
};

// Steps up to the password check; the registered-account check is left to
// the caller, which runs it on the blocking pool.
ReclaimPlan prepare_reclaim(const GhostRequest& request) {
  ReclaimPlan plan;
  auto target_name = protocol::decode_text(request.target->target_name, request.encoding);
  if (!target_name) {
    plan.done.emplace();
    return plan;
  }
  plan.target_key = name_key(*target_name);
  auto local = request.registry->snapshot_session_by_name(plan.target_key);
  if (local && *local) {
    SessionKey key = (*local)->key_copy;
    plan.target = LocalGhostTarget{std::move(**local), key};
  } else if (auto remote = request.remote_users->lookup_remote_user(*target_name); remote && *remote) {
    plan.target = std::move(**remote);
  }
  if (!plan.target) {
    plan.done = text_reply(request, texts::render_private_message_offline_bytes(request.locale, *target_name,
                                                                                request.encoding));
    return plan;
  }
  const auto& requester_value = request.requester.identity().login_value;
  std::optional<std::uint32_t> target_value;
  UserLevel target_level = 0;
  if (auto* l = std::get_if<LocalGhostTarget>(&*plan.target)) {
    target_value = l->terminal.identity().login_value;
    target_level = l->terminal.identity().level;
  } else {
    const auto& r = std::get<RemoteUserRecord>(*plan.target);
    target_value = r.login_value;
    target_level = static_cast<UserLevel>(r.level);
  }
  if (name_key(request.requester.identity().nick) == plan.target_key || !requester_value || !target_value ||
      *requester_value != *target_value || target_level == kLevelConsole) {
    plan.done = permission_denied(request);
    return plan;
  }
  const SharedSecret encoded = make_secret(persistence::slavanap_encode_password(password_of(request)));
  bool passed = false;
  if (auto* l = std::get_if<LocalGhostTarget>(&*plan.target)) {
    if (auto account = l->terminal.identity().account_id) {
      plan.account_check = *account;
      return plan;
    }
    auto check = registry::verify_unregistered_password(*request.registry, l->key, encoded->view());
    passed = check && *check == registry::PasswordCheck::Matches;
  } else {
    const auto& credential = std::get<RemoteUserRecord>(*plan.target).credential;
    passed = credential && same_bytes(credential->view(), encoded->view());
  }
  if (!passed) plan.done = permission_denied(request);
  return plan;
}

// Both sides must still be there, unchanged: the admin action for the kill,
// or nothing.
std::optional<observability::AdminActionRecord> confirm_reclaim(const GhostRequest& request, const ReclaimPlan& plan) {
  auto requester_now = request.registry->snapshot_session(request.requester_key);
  if (!requester_now || !*requester_now) return std::nullopt;
  std::string target_nick;
  if (auto* l = std::get_if<LocalGhostTarget>(&*plan.target)) {
    auto again = request.registry->snapshot_session(l->key);
    if (!again || !*again) return std::nullopt;
    target_nick = (*again)->identity().nick;
  } else {
    const auto& before = std::get<RemoteUserRecord>(*plan.target);
    auto again = request.remote_users->lookup_remote_user(before.nick);
    if (!again || !*again || !((*again)->owning_link() == before.owning_link())) return std::nullopt;
    target_nick = (*again)->nick;
  }
  return observability::new_admin_action(observability::NoticeKind::Kill, observability::NoticeSourceKind::Actor,
                                         request.requester.identity().nick, target_nick);
}

}  // namespace

runtime::Awaitable<Frames> reclaim_ghost_session(GhostRequest request) {
  if (request.encoding != request.requester.identity().encoding) co_return Frames{};
  if (!request.target) co_return list_ghosts(request);
  auto plan = prepare_reclaim(request);
  if (plan.done) co_return std::move(*plan.done);
  if (plan.account_check) {
    auto check = request.auth->check_reclaim_password(plan.target_key, *plan.account_check,
                                                      request.target->password);
    auto checked = co_await std::move(check);
    if (!checked) co_return Frames{};
    if (!*checked) co_return permission_denied(request);
  }
  auto action = confirm_reclaim(request, plan);
  if (!action) co_return Frames{};
  // The requester's name is the kill's {actor}.
  std::string actor = action->source_name;
  GhostKillTarget target = std::holds_alternative<LocalGhostTarget>(*plan.target)
                               ? GhostKillTarget(std::get<LocalGhostTarget>(*plan.target).terminal)
                               : GhostKillTarget(std::get<RemoteUserRecord>(*plan.target));
  GhostKillRequest kill{std::move(target), std::move(actor), std::move(*action), false, 0, 0};
  co_await run_ghost_kill(request.runtime, std::move(kill), request.links);
  co_return Frames{};
}

}  // namespace brellix::features
