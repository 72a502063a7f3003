#include "features/command/multi_login.h"

#include <chrono>

#include "features/command/notice_frames.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/link_users.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using texts::Key;

std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<protocol::SharedBytes> notice_frame(const CommandRuntime& runtime, const texts::Payload& bytes) {
  if (!bytes) return std::nullopt;
  auto frame = protocol::error_frame(bytes->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// `render` gives the closing notice's payload for a terminal's raw-text flag.
template <typename Render, typename Filter>
void recheck(const CommandRuntime& runtime, const std::vector<registry::SessionSnapshot>& terminals,
             bool remember_address, Render render, Filter filter) {
  for (const auto& listed : terminals) {
    auto fresh = runtime.registry->snapshot_session(listed.key_copy);
    if (!fresh) {
      observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=terminal-recheck");
      continue;
    }
    if (!*fresh || !(*fresh)->is_open()) continue;
    const auto& terminal = **fresh;
    if (!filter(terminal)) continue;
    if (remember_address) remember_terminal_address(runtime, terminal);
    close_terminal_with(terminal, notice_frame(runtime, render(terminal.identity().encoding)));
  }
}

}  // namespace

std::vector<registry::SessionSnapshot> list_other_terminals(const CommandRuntime& runtime,
                                                            const registry::SessionKey& key) {
  auto siblings = runtime.registry->snapshot_sibling_terminals(key);
  if (!siblings) {
    observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=other-terminals");
    return {};
  }
  return std::move(*siblings);
}

std::vector<registry::SessionSnapshot> lookup_user_terminals(const CommandRuntime& runtime,
                                                             const std::optional<registry::SessionSnapshot>& snapshot,
                                                             bool multi_login) {
  if (!snapshot) return {};
  if (!multi_login) return {*snapshot};
  auto all = runtime.registry->snapshot_user_terminals(registry::name_key(snapshot->identity().nick));
  if (!all) {
    observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=terminal-lookup");
    return {*snapshot};
  }
  return std::move(*all);
}

void apply_speed_to_sibling_terminals(const CommandRuntime& runtime, const std::optional<registry::SessionKey>& actor,
                                      const registry::SessionKey& key, std::uint8_t speed) {
  auto siblings = runtime.registry->snapshot_sibling_terminals(key);
  if (!siblings) {
    observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=other-terminals");
    return;
  }
  for (const auto& sibling : *siblings) {
    if (sibling.identity().link_speed == speed) continue;
    auto changed = actor ? registry::set_target_speed(*runtime.registry, *actor, sibling.key_copy, speed)
                         : registry::set_terminal_speed(*runtime.registry, sibling.key_copy, speed);
    if (!changed) {
      observability::write_event_line("BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED speed-sibling error={}",
                                      registry::describe(changed.error()));
    }
  }
}

void remember_recent_client_address(const CommandRuntime& runtime, const registry::PeerAddress& address) {
  if (!runtime.login_auth || !runtime.settings) return;
  bool enabled = false;
  if (auto limits = runtime.settings->connection_limits.read()) enabled = (*limits)->reconnect_cooldown_enabled;
  if (enabled) runtime.login_auth->recent_addresses()->remember(address.canonical(), unix_now());
}

void remember_terminal_address(const CommandRuntime& runtime, const registry::SessionSnapshot& terminal) {
  if (terminal.identity().level >= registry::kLevelModerator) return;
  if (terminal.peer_address.canonical().is_v6()) return;
  remember_recent_client_address(runtime, terminal.peer_address);
}

void close_terminal_with(const registry::SessionSnapshot& terminal, std::optional<protocol::SharedBytes> frame) {
  if (frame) {
    registry::OutboundItem item =
        registry::FramesThenCloseItem{terminal.key_copy, terminal.open_flag(), registry::EncodedFrames{std::move(*frame)}};
    if (registry::push_outbound(terminal.egress, std::move(item)) == registry::PushOutcome::Queued) return;
  }
  registry::signal_close(terminal.close_signal());
}

void recheck_user_terminals(const CommandRuntime& runtime, const std::vector<registry::SessionSnapshot>& terminals,
                            bool remember_address, registry::UserLevel checked_level) {
  auto text = texts::render_protocol_text(Key::USER_KILL_TARGET, runtime.locale, {});
  auto render = [&](protocol::Encoding encoding) { return texts::payload_of(protocol::encode_text(text, encoding)); };
  recheck(runtime, terminals, remember_address, render,
          [&](const registry::SessionSnapshot& t) { return t.identity().level == checked_level; });
}

void recheck_user_terminals_after_nuke(const CommandRuntime& runtime,
                                       const std::vector<registry::SessionSnapshot>& terminals,
                                       bool remember_address) {
  // The account goes away: every terminal of the user goes with it.
  auto render = [&](protocol::Encoding encoding) { return texts::render_user_nuke_target_bytes(runtime.locale, encoding); };
  recheck(runtime, terminals, remember_address, render, [](const registry::SessionSnapshot&) { return true; });
}

void recheck_user_terminals_after_server_kill(const CommandRuntime& runtime,
                                              const std::vector<registry::SessionSnapshot>& terminals,
                                              bool remember_address, std::string_view server_alias) {
  auto render = [&](protocol::Encoding encoding) { return texts::render_server_kick_bytes(runtime.locale, server_alias, encoding); };
  recheck(runtime, terminals, remember_address, render,
          [](const registry::SessionSnapshot& t) { return t.identity().level != registry::kLevelConsole; });
}

void recheck_user_terminals_after_ghost(const CommandRuntime& runtime,
                                        const std::vector<registry::SessionSnapshot>& terminals,
                                        bool remember_address, std::string_view actor) {
  auto text = texts::render_protocol_text(Key::GHOST_TARGET_KICK, runtime.locale, {{"actor", actor}});
  auto render = [&](protocol::Encoding encoding) { return texts::payload_of(protocol::encode_text(text, encoding)); };
  recheck(runtime, terminals, remember_address, render, [](const registry::SessionSnapshot&) { return true; });
}

}  // namespace brellix::features
