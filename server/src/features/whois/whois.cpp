#include "features/whois/whois.h"

#include <chrono>
#include <limits>

#include "features/command/notice_frames.h"
#include "features/moderation/level_names.h"
#include "features/moderation/operation_steps.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "shares/share_queries.h"
#include "shares/share_store.h"
#include "texts/composite_renderers.h"

namespace brellix::effects {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t seconds_since(std::int64_t then) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now > then ? static_cast<std::uint64_t>(now - then) : 0;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<protocol::SharedBytes> build_whois_frame(const CommandRuntime& runtime, const WhoisAnswer& answer,
                                                       protocol::Encoding encoding) {
  std::string channels;
  for (const auto& channel : answer.channels) {
    channels += channel;
    channels.push_back(' ');
  }
  auto level = protocol::encode_text(level_display_name(runtime, answer.level) + answer.level_suffix, encoding);
  auto channel_text = protocol::encode_text(channels, encoding);
  auto status = protocol::encode_text(answer.status, encoding);
  auto client = protocol::encode_text(answer.client, encoding);
  if (!level || !channel_text || !status || !client) return std::nullopt;
  protocol::WhoisRecord record;
  record.nick = answer.nick_bytes;
  record.level = level->view();
  record.online_seconds = answer.online_seconds;
  record.channels = channel_text->view();
  record.status = status->view();
  record.shared_files = answer.shared;
  record.downloads = answer.downloads;
  record.uploads = answer.uploads;
  record.link_speed = answer.link_speed;
  record.client_info = client->view();
  // The extended fields are views into these buffers until the frame is built.
  std::optional<protocol::SharedBytes> address, port, data_port, contact, server;
  if (answer.extended) {
    const WhoisTail& tail = *answer.extended;
    if (auto bytes = protocol::encode_text(tail.address, encoding)) address = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.port, encoding)) port = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.data_port, encoding)) data_port = std::move(*bytes);
    if (auto bytes = protocol::encode_text("anon@" + tail.contact, encoding)) contact = std::move(*bytes);
    if (auto bytes = protocol::encode_text(tail.server, encoding)) server = std::move(*bytes);
    if (!address || !port || !data_port || !contact || !server) return std::nullopt;
    record.extended = protocol::WhoisExtended{tail.total_downloads, tail.total_uploads, address->view(), port->view(),
                                              data_port->view(),    contact->view(),    server->view()};
  }
  const protocol::Message message = protocol::encode_604_message(record);
  auto frame = protocol::encode_frame(message, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::uint8_t classify_client_kind(std::string_view client) {
  std::string folded;
  for (char c : client) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      folded.push_back(' ');
    } else {
      folded.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
    }
  }
  const auto first = folded.find_first_not_of(' ');
  const std::string_view trimmed = first == std::string::npos ? std::string_view() : std::string_view(folded).substr(first);
  if (starts_with(trimmed, "napchan")) return 0;
  if (starts_with(trimmed, "utatane")) return 1;
  return 2;
}

std::expected<shares::ShareTotals, shares::ShareStoreError> sum_user_share_totals(const shares::ShareStore& store,
                                                                                 registry::SessionRegistry& registry,
                                                                                 std::string_view name_key) {
  shares::ShareTotals sums;
  auto terminals = registry.snapshot_user_terminals(name_key);
  if (!terminals) return sums;  // a registry that cannot answer lists no terminal
  for (const auto& terminal : *terminals) {
    const shares::ShareSessionIdentity identity{terminal.key_copy.session_id.bytes, terminal.key_copy.generation};
    auto counts = shares::read_generation_totals(store, identity);
    if (!counts) return std::unexpected(counts.error());
    sums.files = saturating_add(sums.files, counts->files);
    sums.bytes = saturating_add(sums.bytes, counts->bytes);
  }
  return sums;
}

runtime::Awaitable<std::string> whois_status_text(CommandRuntime runtime, registry::TerminalIdentity target,
                                                  registry::TerminalIdentity asker) {
  std::string status = texts::render_whois_state(runtime.locale, false, target.cloaked);
  const std::string asker_key = registry::name_key(asker.nick);
  const std::string target_key = registry::name_key(target.nick);
  if (runtime.registry) {
    auto friendly = registry::user_hotlist_contains(*runtime.registry, target_key, asker_key);
    if (!friendly) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED hotlist-friend-probe");
    } else if (*friendly) {
      status += " Friend";
    }
  }
  if (runtime.share_store && runtime.registry && runtime.login_auth) {
    auto call = [store = runtime.share_store, registry = runtime.registry, target_key] {
      return sum_user_share_totals(*store, *registry, target_key);
    };
    auto totals = co_await runtime.login_auth->run_store_call(std::move(call));
    if (!totals) {
      observability::write_event_line("BRELLIX_WHOIS_DEGRADED shared-size-totals");
    } else {
      const std::uint8_t layout = classify_client_kind(asker.client_info);
      status += texts::format_whois_shared_size(runtime.locale, layout, asker.level == registry::UserLevel{5},
                                                totals->bytes >> 20);
    }
  }
  co_return status;
}

std::optional<std::pair<RemoteGuildUser, std::string>> resolve_guild_whois_target(GuildService& guild,
                                                                                   std::string_view nick) {
  auto entry = guild.resolve_remote_user(nick);
  if (!entry) return std::nullopt;
  auto shown = guild.present_remote_user(*entry);
  if (!shown || shown->hidden) return std::nullopt;
  auto table = guild.peer_table().lock();
  if (!table) return std::nullopt;
  auto peer = (*table)->find(shown->peer);
  if (peer == (*table)->end()) return std::nullopt;
  std::string server = peer->second.server_name;
  return std::make_pair(std::move(*shown), std::move(server));
}

std::optional<registry::EncodedFrames> guild_whois_frames(const CommandRuntime& runtime, std::string_view nick_bytes,
                                                          protocol::Encoding encoding, std::string_view target, bool extended) {
  if (!runtime.guild_service || !runtime.egress) return std::nullopt;
  auto linked = runtime.egress->remote_users().lookup_remote_user(target);
  if (!linked || *linked) return std::nullopt;
  auto resolved = resolve_guild_whois_target(*runtime.guild_service, target);
  if (!resolved) return std::nullopt;
  const auto& [user, server] = *resolved;
  WhoisAnswer answer;
  answer.nick_bytes = nick_bytes;
  answer.level = user.level;
  answer.online_seconds = seconds_since(user.login_time);
  answer.status = "Remote " + render_text(runtime, texts::Key::GUILD_WHOIS_ORIGIN, {{"server", server}});
  answer.shared = user.shared;
  answer.link_speed = user.link_speed;
  answer.client = user.client;
  if (extended) answer.extended = WhoisTail{0, 0, "0.0.0.0", "0", "0", server, server};
  auto frame = build_whois_frame(runtime, answer, encoding);
  if (!frame) return std::nullopt;
  return registry::EncodedFrames{std::move(*frame)};
}

}  // namespace brellix::effects
