#include "bench_fixture.h"

#include <cstdlib>
#include <utility>

#include "channels/channel_attributes.h"
#include "channels/channel_join.h"
#include "persistence/migrations.h"
#include "settings/store/snapshot_load.h"

namespace brellix::bench {

persistence::MainDatabase open_bench_database(const std::filesystem::path& folder,
                                              std::optional<std::string_view> server_name) {
  std::filesystem::create_directories(folder);
  auto database = persistence::open_and_migrate_main_database(folder / "main.sqlite");
  if (!database) std::abort();
  if (server_name && !settings::load_or_bootstrap_settings_snapshot(*database, std::string(*server_name))) {
    std::abort();
  }
  return std::move(*database);
}

std::shared_ptr<const persistence::MainDatabase> open_shared_bench_database(
    const std::filesystem::path& folder, std::optional<std::string_view> server_name) {
  return std::make_shared<const persistence::MainDatabase>(open_bench_database(folder, server_name));
}

registry::AccountId account_id(std::uint8_t byte, std::size_t index) {
  registry::AccountId id{};
  id.at(index) = byte;
  return id;
}

registry::LoginRecord login_record(std::string nick, registry::UserLevel level,
                                   std::optional<registry::AccountId> account) {
  registry::LoginRecord login;
  login.identity.nick = std::move(nick);
  login.identity.level = level;
  login.identity.account_id = account;
  return login;
}

registry::PeerAddress indexed_address(std::uint8_t first, int index) {
  return registry::PeerAddress::v4(10, first, static_cast<std::uint8_t>(index / 250 % 250),
                                   static_cast<std::uint8_t>(index % 250 + 1));
}

Terminal log_in_terminal(registry::SessionRegistry& registry, registry::LoginRecord login,
                         const TerminalOptions& options) {
  auto key = registry.reserve_additional_terminal(registry::name_key(login.identity.nick), registry::SessionId::random());
  if (!key) std::abort();
  auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(options.queue_bytes);
  registry::AdmissionOptions admission{options.password, options.address, std::nullopt, 0, 0,
                                       std::nullopt, 0,                std::nullopt};
  if (!registry.commit_session(*key, std::move(login), std::move(egress), std::move(admission))) std::abort();
  return Terminal{*key, std::move(outbound), std::move(close_requests)};
}

channels::ChannelMember channel_member(registry::SessionRegistry& registry, const registry::SessionKey& key) {
  auto snapshot = registry.snapshot_session(key);
  if (!snapshot || !*snapshot) std::abort();
  channels::ChannelMember member;
  member.level = (*snapshot)->identity().level;
  member.nickname = (*snapshot)->identity().nick;
  member.session_key = key;
  member.egress = std::make_shared<const channels::MemberEgress>(
      channels::MemberEgress{(*snapshot)->egress, (*snapshot)->close_signal()});
  return member;
}

void join_bench_channel(const channels::ChannelContext& channels, registry::SessionRegistry& registry,
                        const registry::SessionKey& key, std::string_view channel, std::uint16_t member_limit,
                        std::uint16_t max_channels) {
  const auto member = channel_member(registry, key);
  (void)channels::register_channel_session(channels, key);
  const channels::ChannelRuntimePolicy policy{1, true, 10, max_channels, 8192, true, 1000};
  if (!channels::join_channel(channels, {}, policy, channels::JoinRequest{channel, &member, false, "", true, false}) ||
      !channels::set_channel_member_limit(channels, channel, member_limit)) {
    std::abort();
  }
}

void drain(std::vector<Terminal>& terminals) {
  for (auto& terminal : terminals) {
    while (terminal.outbound.try_receive()) {
    }
  }
}

LocalUsers::LocalUsers(std::uint64_t max_payload, std::shared_ptr<registry::SessionLifecycleSink> lifecycle_sink)
    : registry(registry::SessionRegistry::create({.lifecycle_sink = std::move(lifecycle_sink)})),
      egress(registry::UserEgress::create(registry, remote, max_payload)) {}

features::CommandRuntimeBuilder LocalUsers::runtime_builder() const {
  features::CommandRuntimeBuilder builder;
  builder.server_name("srv").settings(settings).locale(settings::ProtocolLocale::En);
  return builder;
}

features::CommandRuntime LocalUsers::delivered(const features::CommandRuntimeBuilder& builder) const {
  return features::with_listener_delivery(builder.build(), egress);
}

registry::SessionKey LocalUsers::log_in(registry::LoginRecord login, const TerminalOptions& options) {
  terminals.push_back(log_in_terminal(*registry, std::move(login), options));
  return terminals.back().key;
}

}  // namespace brellix::bench
