#include "features/moderation/target_mutation.h"

#include <utility>
#include <variant>
#include <vector>

#include "features/command/category_notices.h"
#include "features/command/message_delivery.h"
#include "features/command/multi_login.h"
#include "features/command/notice_frames.h"
#include "features/command/operation_steps.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/scalars.h"
#include "protocol/text_payload.h"
#include "registry/privileged_changes.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;

inline constexpr std::uint32_t kCategoryChange = 0x100;

void degraded(std::string_view step) {
  observability::write_event_line("BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED {}", step);
}

// Each byte taken as a Latin-1 character.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The third piece of the text split at single spaces (everything after the
// second space), or empty.
std::string third_piece(std::string_view text) {
  auto first = text.find(' ');
  if (first == std::string_view::npos) return {};
  auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(text.substr(second + 1));
}

class Run {
 public:
  Run(const features::CommandRuntime& runtime, TargetMutationRequest& request) : runtime_(runtime), request_(request) {}

  // The reply rule: a live actor session that has not switched ERROR off.
  bool may_reply() const {
    if (!request_.actor_key || !runtime_.registry) return false;
    auto brief = runtime_.registry->summarize_session(*request_.actor_key);
    return brief && *brief && !(*brief)->mode_error;
  }
  registry::EncodedFrames reply(std::string_view text) const {
    registry::EncodedFrames frames;
    if (!may_reply()) return frames;
    auto encoded = protocol::encode_text(text, request_.encoding);
    if (!encoded) return frames;
    if (auto frame = protocol::error_frame(encoded->view(), runtime_.max_payload)) frames.push_back(std::move(*frame));
    return frames;
  }
  registry::EncodedFrames reply(Key key, std::initializer_list<texts::TextParam> params = {}) const {
    return reply(features::render_text(runtime_, key, params));
  }
  // A catalogue renderer's payload, already in the actor's encoding.
  registry::EncodedFrames reply(const texts::Payload& payload) const {
    registry::EncodedFrames frames;
    if (!payload || !may_reply()) return frames;
    if (auto frame = protocol::error_frame(payload->view(), runtime_.max_payload)) frames.push_back(std::move(*frame));
    return frames;
  }
  using Renderer = texts::Payload (*)(texts::ProtocolLocale, protocol::Encoding);
  registry::EncodedFrames reply(Renderer render) const { return reply(render(runtime_.locale, request_.encoding)); }

  // The notice rule: still the same actor, or a run without a session.
  bool actor_unchanged() const {
    if (!request_.actor_key) return true;
    return features::target_session_matches(runtime_, features::CommandActor::local(*request_.actor_key),
                                           request_.actor_name, request_.actor_level);
  }

  void notice(std::string_view text, observability::AdminActionRecord record) const {
    if (!actor_unchanged()) return;
    features::send_privileged_target_notice(runtime_, kCategoryChange, text, std::move(record));
  }

 private:
  const features::CommandRuntime& runtime_;
  TargetMutationRequest& request_;
};

struct Checked {
  registry::EncodedFrames frames;  // the reply, when the run ends here
  bool done = false;
  registry::LocalNamedTarget target;
  std::string target_name;  // decoded, as sent
  std::uint16_t value = 0;
  std::string comment;
  bool passed = false;  // every check passed: the run ends here only for a remote target
};

Checked check_request(const features::CommandRuntime& runtime, TargetMutationRequest& request, const Run& run) {
  Checked checked;
  auto end = [&](registry::EncodedFrames frames) {
    checked.frames = std::move(frames);
    checked.done = true;
    return std::move(checked);
  };
  const auto& change = request.change;
  const bool speed = change.kind == protocol::PortOrSpeedKind::LinkSpeed;
  if (speed ? request.actor_level < registry::kLevelModerator : request.actor_level < registry::kLevelAdmin) {
    return end(run.reply(speed ? texts::render_permission_denied_body_bytes : texts::render_alter_port_level_denied_bytes));
  }
  const std::string_view value_bytes = change.value ? change.value->view() : std::string_view();
  if (change.target.view().empty() || value_bytes.empty()) return end(run.reply(texts::render_share_invalid_arguments_bytes));
  auto value = protocol::parse_port_or_speed_value(change.kind, value_bytes);
  if (speed && value.kind == protocol::PortOrSpeedValue::Kind::InvalidValue) {
    return end(run.reply(texts::render_alter_speed_invalid_speed_bytes));
  }
  auto name = protocol::decode_text(change.target.view(), request.encoding);
  if (!name) return end(run.reply(Key::UNDECODABLE_ARGUMENTS));
  checked.target_name = *name;
  if (!runtime.egress) return end({});
  auto resolved = runtime.egress->resolve_named_target(*name);
  if (!resolved) return end({});
  if (std::holds_alternative<std::monostate>(*resolved)) {
    return end(offline_reply_frame(runtime, change.target.view(), request.encoding, !run.may_reply()));
  }
  const auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved);
  const auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved);
  const std::uint64_t target_level = local ? local->level : remote->level;
  if (target_level >= request.actor_level) {
    if (speed) return end(run.reply(texts::render_permission_denied_body_bytes));
    return end(run.reply(texts::render_alter_port_target_denied_bytes));
  }
  if (!speed && value.kind == protocol::PortOrSpeedValue::Kind::InvalidValue) {
    auto token = protocol::decode_text(value_bytes, request.encoding);
    if (!token) return end(run.reply(Key::UNDECODABLE_ARGUMENTS));
    return end(run.reply(texts::render_alter_port_invalid_port_bytes(runtime.locale, *token, request.encoding)));
  }
  checked.value = value.value;
  const std::uint8_t current_speed = local ? local->link_speed : remote->link_speed;
  if (speed && current_speed == value.value) {
    if (local) {
      features::apply_speed_to_sibling_terminals(runtime, request.actor_key, local->target.key,
                                                static_cast<std::uint8_t>(value.value));
    }
    return end(run.reply(texts::render_alter_speed_already_bytes(runtime.locale, checked.target_name,
                                                                 latin1_text(value_bytes), request.encoding)));
  }
  if (!run.actor_unchanged()) return end({});
  auto payload = protocol::decode_text(change.payload.view(), request.encoding);
  checked.comment = third_piece(payload ? *payload : checked.target_name);
  if (!local) {
    // The server that has the target changes it, when the change reaches it.
    checked.passed = true;
    return end({});
  }
  checked.target = *local;
  return checked;
}

std::string resolved_name(const Checked& checked) {
  const auto& snapshot = checked.target.target.snapshot;
  return snapshot ? snapshot->identity().nick.str() : checked.target_name;
}

runtime::Awaitable<TargetMutationResult> change_speed(features::CommandRuntime runtime,
                                                      // kept alive by: the mutation task, which owns the request and awaits this step
                                                      TargetMutationRequest& request, const Run& run,
                                                      Checked checked) {
  TargetMutationResult result;
  auto& frames = result.frames;
  const auto speed = static_cast<std::uint8_t>(checked.value);
  const auto& key = checked.target.target.key;
  auto requested = registry::request_link_speed_change(*runtime.registry, request.actor_key, key, speed);
  std::optional<registry::SpeedResult> answer;
  if (requested) {
    auto received = requested->receive();
    auto got = co_await std::move(received);
    if (got) answer = std::move(*got);
  }
  if (!answer || !*answer) {
    degraded("speed-lifecycle");
  } else if (run.actor_unchanged()) {
    const auto& outcome = **answer;
    if (std::holds_alternative<registry::SpeedTargetAbsent>(outcome)) {
      degraded("speed-target-gone");
    } else {
      features::apply_speed_to_sibling_terminals(runtime, request.actor_key, key, speed);
      const std::string value_text(request.change.value->view());
      auto decoded = protocol::decode_text(value_text, request.encoding);
      if (std::holds_alternative<registry::SpeedUnchanged>(outcome)) {
        frames = run.reply(texts::render_alter_speed_already_bytes(runtime.locale, checked.target_name,
                                                                   latin1_text(value_text), request.encoding));
      } else {
        result.carried_out = true;
        const std::string shown = decoded ? *decoded : std::to_string(speed);
        const std::string target = resolved_name(checked);
        auto text = texts::render_alter_speed_wallop(runtime.locale, request.actor_name, target, shown);
        auto record = observability::new_admin_action(observability::NoticeKind::SpeedChange,
                                                      observability::NoticeSourceKind::Actor, request.actor_name,
                                                      target);
        observability::add_admin_action_field(record, observability::NoticeField::Speed, shown);
        run.notice(text, std::move(record));
      }
    }
  }
  co_return result;
}

// kept alive by: the mutation task, which owns the request and awaits this step
runtime::Awaitable<bool> change_data_port(features::CommandRuntime runtime, TargetMutationRequest& request,
                                          // kept alive by: the mutation task, which owns the request and awaits this step
                                          const Run& run, Checked checked, RemoteUserDelivery* remote) {
  const auto port = checked.value;
  const auto& key = checked.target.target.key;
  const std::string value_text(request.change.value->view());
  auto requested = registry::request_data_port_change(*runtime.registry, request.actor_key, key, port,
                                                      registry::make_secret(value_text));
  bool applied = false;
  if (requested) {
    auto received = requested->receive();
    auto got = co_await std::move(received);
    applied = got && *got;
  }
  std::vector<registry::TerminalTarget> terminals;
  bool notify = false;
  if (!applied) {
    degraded("data-port-lifecycle");
  } else {
    auto siblings = runtime.registry->snapshot_sibling_terminals(key);
    if (!siblings) observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=other-terminals");
    for (const auto& sibling : siblings ? *siblings : std::vector<registry::SessionSnapshot>{}) {
      auto set = request.actor_key
                     ? registry::set_terminal_data_port_checked(*runtime.registry, *request.actor_key,
                                                                sibling.key_copy, port)
                     : registry::set_terminal_data_port(*runtime.registry, sibling.key_copy, port);
      if (!set) degraded(fmt::format("data-port-sibling error={}", registry::describe(set.error())));
    }
    notify = run.actor_unchanged();
    if (notify) terminals = runtime.egress->expand_user_terminals(checked.target.target);
  }
  if (notify) {
    bool all_taken = !terminals.empty();
    const protocol::Message message{613, protocol::SharedBytes::copy_of(value_text)};
    for (const auto& terminal : terminals) {
      auto delivering = deliver_user_message(runtime, terminal, message, remote);
      auto delivered = co_await std::move(delivering);
      if (delivered != UserDelivery::Local && delivered != UserDelivery::Linked) all_taken = false;
    }
    if (!all_taken) degraded("target-notification");
    const std::string target = resolved_name(checked);
    const std::string port_text = std::to_string(port);
    auto text = texts::render_alter_port_wallop(runtime.locale, request.actor_name, target, port_text, checked.comment);
    auto record = observability::new_admin_action(observability::NoticeKind::PortChange,
                                                  observability::NoticeSourceKind::Actor, request.actor_name, target);
    observability::add_admin_action_field(record, observability::NoticeField::Value, port_text);
    observability::add_admin_action_field(record, observability::NoticeField::Reason, checked.comment);
    run.notice(text, std::move(record));
  }
  co_return applied;
}

}  // namespace

runtime::Awaitable<TargetMutationResult> run_privileged_target_mutation(features::CommandRuntime runtime,
                                                                        TargetMutationRequest request,
                                                                        RemoteUserDelivery* remote) {
  Run run(runtime, request);
  TargetMutationResult result;
  Checked checked = check_request(runtime, request, run);
  if (checked.done) {
    result.frames = std::move(checked.frames);
    result.carried_out = checked.passed;
  } else if (request.change.kind == protocol::PortOrSpeedKind::LinkSpeed) {
    auto changing = change_speed(runtime, request, run, std::move(checked));
    result = co_await std::move(changing);
  } else {
    auto changing = change_data_port(runtime, request, run, std::move(checked), remote);
    result.carried_out = co_await std::move(changing);
  }
  co_return result;
}

}  // namespace brellix::features
