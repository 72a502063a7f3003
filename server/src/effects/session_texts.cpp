#include "effects/session_texts.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "effects/conversions.h"
#include "effects/notice_frames.h"
#include "effects/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/hotlist_notices.h"
#include "protocol/scalars.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "texts/protocol_text_key.h"
#include "support/unicode.h"

namespace brellix::effects {
namespace {

struct ModeName {
  std::string_view name;
  std::uint64_t bit;
  bool staff_only;
};

constexpr ModeName kModeListing[] = {
    {"ERROR", 0x2, false},        {"ANNOUNCE", 0x4, false},      {"MBAN", 0x10, true},
    {"MBANCONN", 0x20, true},     {"SBAN", 0x40, true},          {"SBANCONN", 0x80, true},
    {"CHANGE", 0x100, true},      {"KILL", 0x200, true},         {"LEVEL", 0x400, true},
    {"SERVER", 0x800, true},      {"MUZZLE", 0x1000, true},      {"PORT", 0x2000, true},
    {"WALLOP", 0x4000, true},     {"CLOAK", 0x8000, true},       {"FLOOD", 0x10000, true},
    {"MSG", 0x20000, true},       {"WHOIS", 0x40000, true},      {"BROWSE", 0x800000, true},
    {"MOTD", 0x1000000, true},    {"MFRIEND", 0x10000000, true}, {"SFRIEND", 0x20000000, true},
    {"CHANNEL", 0x100000, true},  {"REGISTER", 0x200000, true},  {"VAR", 0x400000, true},
    {"PING", 0x2000000, true},    {"LEECH", 0x4000000, true},    {"SAMENIC", 0x8000000, true},
};

constexpr std::string_view kAbortWords[] = {
    "wrong_password", "banned",    "level",     "access_restricted", "client",             "common_password",
    "invalid_username", "duplicate", "server_full", "connection_limit", "reconnect_cooldown", "port",
    "account_disabled", "disconnected_during_login", "account_storage_failed", "session_registration_failed",
    "share_activation_failed", "other",
};

std::string lower_or_same(std::string_view text) {
  auto lowered = support::lowercase_utf8(text);
  return lowered ? std::move(*lowered) : std::string(text);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string format_login_endpoint_event(std::string_view name, const registry::PeerAddress& address,
                                        std::uint16_t peer_port, std::uint16_t local_port, std::string_view client,
                                        std::uint8_t link_speed, std::uint16_t data_port,
                                        std::optional<std::string_view> result) {
  auto line = fmt::format(
      "BRELLIX_LOGIN_ENDPOINT user={} ip={} peer_port={} local_port={} client={} link_speed={} data_port={}",
      observability::client_text(name), address.text(), peer_port, local_port, observability::client_text(client),
      link_speed, data_port);
  if (result) {
    line += " result=";
    line += *result;
  }
  return line;
}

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

std::string user_mode_text(std::uint64_t user_mode, bool staff) {
  std::string text;
  for (const auto& entry : kModeListing) {
    if (entry.staff_only && !staff) continue;
    if (!text.empty()) text.push_back(' ');
    text.push_back((user_mode & entry.bit) != 0 ? '-' : '+');
    text += entry.name;
  }
  return text;
}

std::optional<TransferCountChange> transfer_count_change(const protocol::Message& message) {
  switch (message.message_type) {
    case 218:
      return TransferCountChange{TransferCountKind::DownloadStarted, 0, 0, std::nullopt, std::nullopt};
    case 219:
      return TransferCountChange{TransferCountKind::DownloadFinished, 0, 0, std::nullopt, std::nullopt};
    case 220:
      return TransferCountChange{TransferCountKind::UploadStarted, 0, 0, std::nullopt, std::nullopt};
    case 221:
      return TransferCountChange{TransferCountKind::UploadFinished, 0, 0, std::nullopt, std::nullopt};
    case 8112:
      break;
    default:
      return std::nullopt;
  }
  std::vector<std::string_view> words;
  auto payload = message.payload.view();
  std::size_t start = 0;
  while (start <= payload.size()) {
    auto end = payload.find(' ', start);
    if (end == std::string_view::npos) end = payload.size();
    if (end > start) words.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() < 4) return std::nullopt;
  auto number = [](std::string_view word, std::int32_t fallback) {
    auto value = protocol::parse_int_or_default(word, fallback);
    if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max()) {
      value = fallback;
    }
    return value;
  };
  TransferCountChange change;
  change.downloads = static_cast<std::uint16_t>(std::max(number(words[0], 0), 0));
  change.uploads = static_cast<std::uint16_t>(std::max(number(words[1], 0), 0));
  if (auto first = number(words[2], -1); first >= 0) change.first = static_cast<std::uint16_t>(first);
  if (auto second = number(words[3], -1); second >= 0) change.second = static_cast<std::uint16_t>(second);
  return change;
}

std::string prepend_redirect_frame(std::string outbound, const std::optional<RedirectTarget>& target, bool raw_text,
                                   std::uint64_t max_payload) {
  if (!target) return outbound;
  auto text = encode_for_recipient(fmt::format("{} {}", target->host, target->port), raw_text);
  if (!text) return outbound;
  auto frame = protocol::encode_typed_frame(821, *text, max_payload);
  if (!frame) return outbound;
  std::string joined;
  joined.reserve(frame->size() + outbound.size());
  joined.append(frame->view());
  joined.append(outbound);
  return joined;
}

bool passes_name_level_gate(const NameLevelGate& gate, std::uint64_t level, std::string_view name) {
  if (level > 1) return static_cast<std::int64_t>(level) >= gate.min_level;
  const auto folded = lower_or_same(name);
  for (const auto& candidate : gate.names) {
    if (lower_or_same(candidate) == folded) return true;
  }
  return false;
}

bool has_server_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "server:";
  if (text.size() < kPrefix.size()) return false;
  if (text.size() > kPrefix.size() && (static_cast<unsigned char>(text[kPrefix.size()]) & 0xC0) == 0x80) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (ascii_lower(text[i]) != kPrefix[i]) return false;
  }
  return true;
}

std::string text_or_one(const std::optional<std::string>& text) { return text ? *text : std::string("1"); }

std::string_view login_abort_word(LoginAbortReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < std::size(kAbortWords) ? kAbortWords[index] : std::string_view("unknown");
}

LoginAttempt new_login_attempt(bool raw_text, std::string_view nick, std::string_view client,
                               std::optional<registry::PeerAddress> peer, registry::PeerAddress address) {
  return LoginAttempt{decode_peer_text(nick, raw_text), decode_peer_text(client, raw_text), peer, address, 1, 255};
}

std::string format_login_endpoint(const LoginAttempt& attempt) {
  return fmt::format("user={} ip={}", observability::client_text(attempt.user), attempt.address.text());
}

void log_login_abort(LoginAttempt& attempt, LoginAbortReason reason, std::string_view stage, std::string_view cause) {
  observability::write_event_line("BRELLIX_LOGIN_ABORTED {} stage={} reason={} cause={}",
                                  format_login_endpoint(attempt), stage, login_abort_word(reason), cause);
  attempt.reason = static_cast<std::uint8_t>(reason);
}

std::optional<std::string> format_ghost_reclaim_line(const ProbeOutcome& outcome, std::string_view endpoint,
                                                     std::string_view ports) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.duration).count();
  std::string_view word;
  std::string detail;
  switch (outcome.tag) {
    case 0:
      word = "DECLINED";
      detail = fmt::format("pong_ms={}", millis);
      break;
    case 1:
      word = "NO_PONG";
      detail = fmt::format("waited_ms={} reason=timeout", millis);
      break;
    case 2:
      word = "NO_PONG";
      detail = "waited_ms=0 reason=full";
      break;
    case 3:
      word = "OLD_ENDED";
      detail = fmt::format("waited_ms={}", millis);
      break;
    case 4:
      word = "NEW_CLOSED";
      detail = fmt::format("waited_ms={}", millis);
      break;
    case 6:
      word = "DECLINED";
      detail = "reason=never_answered_ping";
      break;
    default:
      return std::nullopt;
  }
  return fmt::format("BRELLIX_GHOST_RECLAIM_{} {} {} {}", word, endpoint, detail, ports);
}

registry::EncodedFrames ghost_list_row_frames(const CommandRuntime& runtime, std::string_view username,
                                              std::string_view server, const std::optional<ServerTextSource>& sender,
                                              bool raw_text) {
  registry::EncodedFrames frames;
  if (sender) {
    auto text = encode_for_recipient(
        render_text(runtime, texts::Key::GHOST_LIST_ROW, {{"username", username}, {"server", server}}), raw_text);
    if (!text) return frames;
    if (auto frame = build_server_text_frame(runtime, *sender, *text, raw_text)) frames.push_back(std::move(*frame));
    return frames;
  }
  std::string row(username);
  row.push_back(' ');
  row += server;
  auto text = encode_for_recipient(row, raw_text);
  if (!text) return frames;
  if (auto frame = protocol::encode_typed_frame(404, *text, runtime.max_payload)) frames.push_back(std::move(*frame));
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
  auto first_text = encode_for_recipient(first, local->raw_text);
  auto second_text = encode_for_recipient(second, local->raw_text);
  if (!first_text || !second_text) return std::nullopt;
  auto message = protocol::encode_751_pingall(*first_text, *second_text, sequence);
  if (!message) return std::nullopt;
  auto frame = protocol::encode_frame(*message, runtime.max_payload);
  if (!frame) return std::nullopt;
  return PingSweepFrame{std::move(*local), std::move(*frame)};
}

}  // namespace brellix::effects
