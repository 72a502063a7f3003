#include "features/moderation/cloak.h"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "features/command/category_notices.h"
#include "features/command/hotlist_notices.h"
#include "features/command/live_user_changes.h"
#include "features/command/multi_login.h"
#include "features/command/notice_frames.h"
#include "features/command/privileged_actor.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/command/wallops.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "registry/terminal_changes.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

bool push_notice(const CommandRuntime& runtime, const registry::SessionSnapshot& terminal, bool cloaked) {
  auto frames = build_cloak_notice_frames(runtime, terminal.identity().encoding, cloaked);
  if (frames.empty()) return false;
  registry::OutboundItem item = registry::AddressedFramesItem{terminal.key_copy, terminal.open_flag(), std::move(frames)};
  return registry::push_outbound(terminal.egress, std::move(item)) == registry::PushOutcome::Queued;
}

bool in_any_channel(const CommandRuntime& runtime, const registry::SessionKey& key) {
  auto channels = runtime.live_changes->list_session_channels(key);
  return channels && !channels->empty();
}

// Steps shared by both paths after the personal notice: relay, channels,
// hotlist.
void follow_up(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
               const registry::SessionKey& key, std::string_view nick, std::uint8_t speed, bool cloaked) {
  relay_privileged_message(runtime, executor, 652, std::string(nick), cloaked ? "1" : "0", 0);
  if (runtime.live_changes) {
    std::optional<registry::SessionKey> chosen;
    if (in_any_channel(runtime, key)) {
      chosen = key;
    } else {
      auto others = runtime.registry->snapshot_sibling_terminals(key);
      if (!others) {
        observability::write_event_line("BRELLIX_CLOAK_DEGRADED error_id=other-terminals error={}",
                                        registry::describe(others.error()));
      } else {
        for (const auto& other : *others) {
          if (in_any_channel(runtime, other.key_copy)) {
            chosen = other.key_copy;
            break;
          }
        }
      }
    }
    if (chosen) {
      auto notifications = runtime.live_changes->apply_cloak_to_memberships(*chosen, cloaked);
      if (!notifications) {
        observability::write_event_line("BRELLIX_CLOAK_DEGRADED channel-visibility error=membership");
      } else if (!notifications->empty()) {
        (void)registry::deliver_grouped_frames(std::move(*notifications));
      }
    }
  }
  notify_hotlist_watchers(runtime, nick, HotlistChange{!cloaked, speed, false, true});
}

}  // namespace

registry::EncodedFrames build_cloak_notice_frames(const CommandRuntime& runtime, protocol::Encoding encoding, bool cloaked) {
  registry::EncodedFrames frames;
  auto text = texts::render_protocol_text(cloaked ? texts::Key::CLOAK_SELF : texts::Key::UNCLOAK_SELF, runtime.locale, {});
  auto bytes = protocol::encode_text(text, encoding);
  if (!bytes) return frames;
  if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

CloakResult cloak_user(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                       std::string_view target) {
  if (!runtime.egress) return CloakResult::RegistryFailed;
  auto resolved = runtime.egress->resolve_named_target(target);
  if (!resolved) return CloakResult::RegistryFailed;
  if (std::holds_alternative<std::monostate>(*resolved)) return CloakResult::NotOnline;
  const auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved);
  if (!local) return CloakResult::Refused;
  auto changed = registry::set_terminal_cloak(*runtime.registry, local->target.key, 2);
  if (!changed) return CloakResult::RegistryFailed;
  const auto* done = std::get_if<registry::cloak_outcome::Changed>(&*changed);
  if (!done) return CloakResult::Refused;

  send_cloak_notice(runtime, done->nick, done->cloaked, read_console_name(runtime));
  if (runtime.guild) runtime.guild->refresh_user_on_peers(done->nick);
  auto terminals = runtime.registry->snapshot_user_terminals(registry::name_key(done->nick));
  if (!terminals) {
    observability::write_event_line("BRELLIX_CLOAK_DEGRADED target-terminals error={}",
                                    registry::describe(terminals.error()));
  } else {
    std::size_t accepted = 0, refused = 0;
    for (const auto& terminal : *terminals) (push_notice(runtime, terminal, done->cloaked) ? accepted : refused) += 1;
    if (refused > 0 && accepted == 0) observability::write_event_line("BRELLIX_CLOAK_DEGRADED target-notice");
  }
  follow_up(runtime, executor, local->target.key, done->nick, done->link_speed, done->cloaked);
  return done->cloaked ? CloakResult::Cloaked : CloakResult::Uncloaked;
}

void cloak_sibling_terminals(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                             const registry::SessionSnapshot& own, bool cloaked) {
  const auto& nick = own.identity().nick;
  send_cloak_notice(runtime, nick, cloaked, nick);
  if (runtime.guild) runtime.guild->refresh_user_on_peers(nick);
  (void)push_notice(runtime, own, cloaked);
  for (const auto& other : list_other_terminals(runtime, own.key_copy)) {
    if (!push_notice(runtime, other, cloaked)) observability::write_event_line("BRELLIX_CLOAK_DEGRADED sibling-notice");
  }
  follow_up(runtime, executor, own.key_copy, nick, own.identity().link_speed, cloaked);
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// "1" cloaks, "0" uncloaks, anything else (nothing included) toggles.
std::uint8_t requested_cloak(const protocol::SharedBytes& argument) {
  if (argument.view() == "1") return 1;
  if (argument.view() == "0") return 0;
  return 2;
}

}  // namespace

CommandResult run_cloak(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto request = requested_cloak(command.message.payload);
  std::optional<registry::RegistryResult<registry::CloakOutcome>> changed;
  // The registry's cloak change still finds a withdrawn terminal (one whose
  // session is ending); such a sender is stale here, as for every other command,
  // so an ending session neither changes its state nor tells anyone.
  if (command.session && runtime.registry && check_sender(runtime, command).live()) {
    changed = registry::set_terminal_cloak(*runtime.registry, *command.session, request);
  }
  if (!changed || !*changed || std::holds_alternative<registry::cloak_outcome::NotFound>(**changed)) {
    observability::write_event_line("BRELLIX_CLOAK_DEGRADED stale-owner");
    co_return CommandOutcome::Done;
  }
  const protocol::Encoding encoding = command.encoding;
  if (auto* done = std::get_if<registry::cloak_outcome::Changed>(&**changed)) {
    auto own = runtime.registry->snapshot_session(*command.session);
    if (own && *own) {
      auto executor = co_await boost::asio::this_coro::executor;
      // The sender's own notice goes to its terminal with its siblings'.
      features::cloak_sibling_terminals(runtime, executor, **own, done->cloaked);
    } else {
      observability::write_event_line("BRELLIX_CLOAK_DEGRADED stale-owner");
    }
    co_return CommandOutcome::Done;
  }
  // The reply goes out in the sender's encoding.
  const texts::Payload text = std::holds_alternative<registry::cloak_outcome::Unchanged>(**changed)
                                  ? texts::render_cloak_error_bytes(runtime.locale, request == 1, encoding)
                                  : texts::render_cloak_permission_denied_bytes(runtime.locale, runtime.server_alias, encoding);
  // An absent summary counts as not quiet.
  bool quiet = false;
  if (auto brief = runtime.registry->summarize_session(*command.session); brief && *brief) quiet = (*brief)->mode_error;
  co_return text ? features::build_server_text_frames(runtime, quiet, features::reply_source_of(command),
                                                      text->view(), encoding)
                  : registry::EncodedFrames{};
}

}  // namespace brellix::features
