#include "links/supervision/link_burst.h"

#include <ctime>
#include <set>

#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/codec/user_records.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/link_reads.h"
#include "protocol/link_payloads.h"
#include "registry/link_users.h"

namespace brellix::links {
namespace {

// Wraps what links carry inside an 8003 with the sender's route id.
std::optional<protocol::Message> for_link(protocol::Message message, std::int32_t own_route,
                                          std::uint64_t max_payload) {
  if (!is_wrapped_link_type(message.message_type)) {
    if (message.payload.size() > max_payload) return std::nullopt;
    return message;
  }
  auto wrapped = protocol::encode_8003_message(own_route, message, max_payload);
  if (!wrapped) return std::nullopt;
  return *wrapped;
}

std::string ban_key(const persistence::LinkedBanRow& ban) {
  std::string ip = lower_ascii_text(ban.ip_address);
  if (ip.empty() || ip == "*.*.*.*" || ip == "*.*.*" || ip == "*.*") ip = "*";
  std::string user = ban.username.empty() ? std::string("*") : lower_ascii_text(ban.username);
  return user + '!' + ip;
}

std::optional<protocol::Message> encode_ban_row(const persistence::LinkedBanRow& ban, LinkDialect dialect) {
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_text_field(ban_key(ban));
  writer.push_text_field(ban.admin);
  writer.push_number_field(ban.banned_at);
  writer.push_number_field(ban.expires_at);
  if (is_build_19(dialect)) {
    writer.push_number_field(ban.last_attempt);
    writer.push_text_field(ban.using_value);
    writer.push_number_field(ban.tries);
    writer.push_text_field(ban.reason);
  } else if (!ban.reason.empty()) {
    writer.push_raw_field(ban.reason);
  }
  return writer.finish(8024);
}

LinkUserSnapshot snapshot_of(const registry::LinkUserRecord& user, std::int32_t own_route) {
  LinkUserSnapshot snapshot;
  snapshot.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(user.level, kConsoleLevel));
  snapshot.nick = user.nick;
  snapshot.client = user.client_info;
  if (user.login_value_present) snapshot.ipv4 = user.login_value;
  snapshot.password = WipedBytes(std::vector<std::uint8_t>(user.password_text.begin(), user.password_text.end()));
  snapshot.counters = {user.uploads, user.downloads, user.total_uploads, user.total_downloads};
  snapshot.signed_counters = {user.reported_value_a, user.reported_value_b};
  snapshot.extra_count = user.share_count;
  snapshot.data_port = user.data_port;
  snapshot.registered = user.registered;
  snapshot.user_flag = user.cloaked ? 1 : 0;
  snapshot.speed = user.link_speed;
  snapshot.route_id = own_route;
  return snapshot;
}

}  // namespace

std::optional<protocol::Message> encode_local_user_record(const registry::LinkUserRecord& user,
                                                          const persistence::LinkedAccountRow* row,
                                                          const persistence::ApplicationCipher* cipher,
                                                          std::int32_t own_route, LinkDialect dialect,
                                                          std::uint16_t type) {
  auto encoded = encode_user_sync(snapshot_of(user, own_route), row, cipher, dialect);
  if (!encoded) return std::nullopt;
  encoded->message_type = type;
  return encoded;
}

std::optional<protocol::Message> encode_remote_user_record(const registry::RemoteUserRecord& user,
                                                           LinkDialect dialect, std::uint16_t type) {
  LinkMessageWriter writer(LinkTextMode::Cp932, 192);
  writer.push_text_field(user.nick);
  writer.push_text_field(user.credential ? user.credential->view() : std::string_view());
  writer.push_text_field(user.client_info);
  writer.push_number_field(static_cast<std::int64_t>(user.level));
  writer.push_u64_field(user.login_value);
  writer.push_u16_field(user.data_port);
  writer.push_u64_field(user.status_figure_1);
  writer.push_u64_field(user.status_figure_2);
  writer.push_number_field(user.uploads);
  writer.push_number_field(user.downloads);
  writer.push_number_field(user.reported_value_a);
  writer.push_number_field(user.reported_value_b);
  writer.push_u8_field(user.link_speed);
  writer.push_u64_field(user.status_figure_3);
  writer.push_i32_field(static_cast<std::int32_t>(user.route_id));
  writer.push_u64_field(user.flags);
  writer.push_u64_field(user.carried_value);
  if (dialect == LinkDialect::Brellix || dialect == LinkDialect::Tolvane)
    writer.push_dialect_trailer(dialect, static_cast<std::int64_t>(user.points_balance.value_or(0)),
                                user.level == kConsoleLevel);
  if (dialect == LinkDialect::Brellix) {
    writer.push_text_field(kExtensionMarker);
    const char digit = static_cast<char>('0' + static_cast<std::uint8_t>(user.extension_value + 1) % 10);
    writer.push_raw_field(std::string_view(&digit, 1));
    writer.push_text_field("-");
  }
  return writer.finish(type);
}

std::expected<std::vector<protocol::Message>, BurstFailure> build_initial_burst(
    const BurstInputs& inputs, registry::SessionRegistry& registry, registry::RemoteUserTable& remote_users) {
  const auto failure = [](std::string id) { return std::unexpected(BurstFailure{std::move(id)}); };
  std::vector<protocol::Message> burst;
  bool encoded = true;
  auto push = [&](std::optional<protocol::Message> message) {
    if (!message) {
      encoded = false;
      return;
    }
    auto ready = for_link(std::move(*message), inputs.own_route, inputs.max_payload);
    if (!ready) {
      encoded = false;
      return;
    }
    burst.push_back(std::move(*ready));
  };

  const std::size_t limit = inputs.max_sessions == 0 ? 1 : std::min<std::uint64_t>(inputs.max_sessions, 65535);
  // A client that has not reported a transfer yet is announced with zero
  // counters: waiting for every client's first report would keep a server
  // with any fresh login from ever linking.
  auto locals = registry::list_link_user_records(registry, limit, false);
  if (!locals) return failure("initial-sync-unavailable");
  auto remotes = remote_users.list_remote_users();
  if (!remotes) return failure("initial-sync-unavailable");
  std::optional<persistence::ApplicationCipher> cipher;
  std::vector<persistence::LinkedBanRow> bans;
  if (inputs.database) {
    bool any_registered = std::any_of(locals->begin(), locals->end(), [](const auto& u) { return u.registered; });
    if (any_registered) {
      auto opened = persistence::get_application_cipher(*inputs.database);
      if (opened) cipher.emplace(std::move(*opened));
    }
    if (inputs.accepting_side && inputs.limits.sync_bans) {
      auto listed = persistence::list_unexpired_bans(*inputs.database,
                                                     static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr))));
      if (!listed) return failure("initial-sync-unavailable");
      bans = std::move(*listed);
    }
  }

  std::set<std::int32_t> announced;
  for (const auto& entry : inputs.servers) announced.insert(entry.route_id);
  std::vector<const registry::RemoteUserRecord*> relayed;
  for (const auto& user : *remotes)
    if (user.link_generation != inputs.peer_generation && announced.contains(static_cast<std::int32_t>(user.route_id)))
      relayed.push_back(&user);

  // The burst is counted before anything is built, against the frame budget.
  const std::uint64_t ban_frames = inputs.accepting_side && inputs.limits.sync_bans ? 1 + bans.size() : 0;
  const std::uint64_t total = 2 * inputs.servers.size() + ban_frames + locals->size() + relayed.size() + 1;
  if (total > inputs.limits.messages && inputs.limits.messages != 0) return failure("initial-sync-frame-limit");

  for (const auto& entry : inputs.servers) {
    push(encode_topology_entry(entry, LinkTextMode::Cp932));
    push(encode_server_alias(entry.hostname, entry.alias.empty() ? entry.hostname : entry.alias, entry.alias_flag,
                             LinkTextMode::Cp932));
  }
  if (ban_frames != 0) {
    push(protocol::Message{8023, protocol::SharedBytes::copy_of("")});
    for (const auto& ban : bans) push(encode_ban_row(ban, inputs.dialect));
  }
  std::uint64_t online = 0;
  for (const auto& user : *locals) {
    std::optional<persistence::LinkedAccountRow> row;
    if (user.registered) {
      if (!inputs.database || !cipher) return failure("online-account-unsynchronizable");
      auto found = persistence::find_registered_account_by_id(*inputs.database, user.account_id);
      if (!found || !*found) return failure("online-account-unsynchronizable");
      row = std::move(**found);
    }
    auto message = encode_local_user_record(user, row ? &*row : nullptr, cipher ? &*cipher : nullptr,
                                            inputs.own_route, inputs.dialect, 8012);
    if (!message) return failure("online-account-unsynchronizable");
    push(std::move(message));
    ++online;
  }
  for (const auto* user : relayed) push(encode_remote_user_record(*user, inputs.dialect, 8012));
  std::string figures = std::to_string(online) + " 0 0 " + std::to_string(inputs.max_sessions);
  push(protocol::Message{214, protocol::SharedBytes::copy_of(figures)});
  if (!encoded) return failure("initial-sync-encoding");
  return burst;
}

}  // namespace brellix::links
