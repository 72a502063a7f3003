#include "features/command/session_texts.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "features/command/notice_frames.h"
#include "features/command/server_identity.h"
#include "features/command/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/hotlist_notices.h"
#include "protocol/scalars.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "texts/protocol_text_key.h"
#include "support/unicode.h"

namespace brellix::features {
namespace {

constexpr std::string_view kAbortWords[] = {
    "wrong_password", "banned",    "level",     "access_restricted", "client",             "common_password",
    "invalid_username", "duplicate", "server_full", "connection_limit", "reconnect_cooldown", "port",
    "account_disabled", "disconnected_during_login", "account_storage_failed", "session_registration_failed",
    "share_activation_failed", "other",
};

}  // namespace

std::string session_user_ip_text(const CommandRuntime& runtime, const registry::SessionKey& key) {
  if (runtime.registry) {
    auto snapshot = runtime.registry->snapshot_session(key);
    if (snapshot && *snapshot) {
      return fmt::format("user={} ip={}", observability::client_text((*snapshot)->identity().nick),
                         (*snapshot)->peer_address.text());
    }
  }
  return "user=- ip=-";
}

std::uint32_t millis_nonzero(std::chrono::nanoseconds elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const auto wrapped = static_cast<std::uint32_t>(static_cast<std::uint64_t>(millis));
  return wrapped == 0 ? 1 : wrapped;
}

std::uint32_t now_millis_nonzero() {
  static const auto base = std::chrono::steady_clock::now();
  return millis_nonzero(std::chrono::steady_clock::now() - base);
}

std::string_view login_abort_word(LoginAbortReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < std::size(kAbortWords) ? kAbortWords[index] : std::string_view("unknown");
}

std::optional<std::string> format_ghost_reclaim_line(const ProbeOutcome& outcome, std::string_view endpoint,
                                                     std::string_view ports) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.duration).count();
  std::string_view word;
  std::string detail;
  switch (outcome.tag) {
    case ProbeTag::Answered:
      word = "DECLINED";
      detail = fmt::format("pong_ms={}", millis);
      break;
    case ProbeTag::TimedOut:
      word = "NO_PONG";
      detail = fmt::format("waited_ms={} reason=timeout", millis);
      break;
    case ProbeTag::QueueFull:
      word = "NO_PONG";
      detail = "waited_ms=0 reason=full";
      break;
    case ProbeTag::OldEnded:
      word = "OLD_ENDED";
      detail = fmt::format("waited_ms={}", millis);
      break;
    case ProbeTag::NewClosed:
      word = "NEW_CLOSED";
      detail = fmt::format("waited_ms={}", millis);
      break;
    case ProbeTag::NeverAnswered:
      word = "DECLINED";
      detail = "reason=never_answered_ping";
      break;
    case ProbeTag::EncodeFailed:
      return std::nullopt;
  }
  if (word.empty()) return std::nullopt;
  return fmt::format("BRELLIX_GHOST_RECLAIM_{} {} {} {}", word, endpoint, detail, ports);
}

registry::EncodedFrames ghost_list_row_frames(const CommandRuntime& runtime, std::string_view username,
                                              std::string_view server, const std::optional<ServerTextSource>& sender,
                                              protocol::Encoding encoding) {
  registry::EncodedFrames frames;
  if (sender) {
    auto text = protocol::encode_text(
        render_text(runtime, texts::Key::GHOST_LIST_ROW, {{"username", username}, {"server", server}}), encoding);
    if (!text) return frames;
    if (auto frame = build_server_text_frame(runtime, *sender, text->view(), encoding)) frames.push_back(std::move(*frame));
    return frames;
  }
  std::string row(username);
  row.push_back(' ');
  row += server;
  auto text = protocol::encode_text(row, encoding);
  if (!text) return frames;
  if (auto frame = protocol::error_frame(text->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

std::optional<PingSweepFrame> ping_sweep_frame(const CommandRuntime& runtime, std::string_view target,
                                               std::string_view first, std::string_view second,
                                               std::uint32_t sequence) {
  if (!runtime.egress || first.empty() || sequence == 0) return std::nullopt;
  auto resolved = runtime.egress->resolve_user_route(target);
  if (!resolved) return std::nullopt;
  auto* local = std::get_if<registry::LocalUserRoute>(&*resolved);
  if (!local) return std::nullopt;
  auto first_text = protocol::encode_text(first, local->encoding);
  auto second_text = protocol::encode_text(second, local->encoding);
  if (!first_text || !second_text) return std::nullopt;
  auto message = protocol::encode_751_pingall(first_text->view(), second_text->view(), sequence);
  if (!message) return std::nullopt;
  auto frame = protocol::encode_frame(*message, runtime.max_payload);
  if (!frame) return std::nullopt;
  return PingSweepFrame{std::move(*local), std::move(*frame)};
}

}  // namespace brellix::features
