// Prepares a data root for the load runs of bench/serve_load.sh through the
// server's own stores: the listener on one loopback port, unregistered logins
// admitted, room for 12,000 sessions (all from one address, at most 256 in their login at once), a 60 s login
// timeout, no per-session search rate limit, channels that users may create,
// and "#bench" and "#mixed" registered for 65,535 members. With
// --registered N, N user accounts "<prefix>l0" .. "<prefix>l<N-1>" are
// registered with the given password (the names napbench's login scenario
// gives its clients under NICKPFX=<prefix>). --max-sessions sets another
// session limit (the settings take at most 65,535).
//   brellix-serve-load-prepare --data-root /abs/path --port N [--name server.name]
//     [--registered N --registered-prefix P --registered-password W] [--max-sessions N]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/channel_operations.h"
#include "channels/channel_policy.h"
#include "persistence/main_database.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "support/crypto.h"

namespace {

using namespace brellix;

int fail(const char* what) {
  std::fprintf(stderr, "brellix-serve-load-prepare: %s\n", what);
  return 1;
}

// Registers the accounts on every processor at once: each registration
// hashes its password, and the store takes one writer at a time.
bool register_accounts(const persistence::MainDatabase& database, unsigned count, const std::string& prefix,
                       const std::string& password) {
  std::atomic<unsigned> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    threads.emplace_back([&] {
      for (unsigned i = next++; i < count && ok; i = next++) {
        persistence::AccountRegistration account;
        account.level = 1;
        account.username = prefix + "l" + std::to_string(i);
        account.password = password;
        account.created_by = "bench";
        account.last_set_by = "bench";
        if (!support::fill_random(account.new_id) || !persistence::register_account(database, account)) ok = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  unsigned port = 0;
  std::string name = "bench.example";
  unsigned registered = 0;
  std::string registered_prefix = "reg";
  std::string registered_password = "benchpw";
  unsigned max_sessions = 12'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--data-root") {
      root = value;
    } else if (flag == "--port") {
      std::from_chars(value.data(), value.data() + value.size(), port);
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--registered") {
      std::from_chars(value.data(), value.data() + value.size(), registered);
    } else if (flag == "--registered-prefix") {
      registered_prefix = value;
    } else if (flag == "--registered-password") {
      registered_password = value;
    } else if (flag == "--max-sessions") {
      std::from_chars(value.data(), value.data() + value.size(), max_sessions);
    }
  }
  if (root.empty() || !root.is_absolute() || port == 0 || port > 65535) {
    std::fprintf(stderr, "usage: brellix-serve-load-prepare --data-root /abs/path --port N [--name server.name]\n");
    return 2;
  }

  auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
  if (!database) return fail("main.sqlite could not be opened");
  auto record = settings::load_or_bootstrap_settings_snapshot(*database, name);
  if (!record) return fail("the settings could not be loaded");
  auto changed = settings::clone_settings_snapshot(record->settings);
  changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), static_cast<std::uint16_t>(port)}};
  changed.listen_ipv6 = false;
  changed.server_fqdn = name;
  changed.allow_unregistered = true;
  changed.unregistered_level = 1;
  changed.max_sessions = max_sessions;
  // Every load client comes from 127.0.0.1, which the per-address login limit
  // never counts; the highest limit also lets 100 logins be in flight at once
  // from that one address.
  changed.max_connections_per_ip = 256;
  changed.max_new_logins_per_minute = 0;
  changed.login_timeout = settings::LoginTimeout{60, 0};
  changed.combined_query_rate_limit.reset();
  changed.chat_flood_enabled = false;
  changed.force_enter.share_settle_secs = 1;
  if (!settings::write_settings_snapshot(*database, record->revision, changed, "bench")) {
    return fail("the settings could not be saved");
  }

  auto policy = channels::load_channel_runtime_policy(*database);
  if (!policy) return fail("the channel policy could not be read");
  if (!channels::update_channel_runtime_policy(*database, static_cast<std::uint64_t>(policy->revision), true,
                                               policy->max_channels_per_user, policy->max_channels_total,
                                               policy->max_channel_public_bytes)) {
    return fail("the channel policy could not be saved");
  }

  auto channels = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
  if (!channels) return fail("the channel store could not be opened");
  for (const char* name : {"#bench", "#mixed"}) {
    channels::ChannelDefinitionRequest channel;
    channel.name = name;
    channel.member_limit = 65'535;
    if (!channels::save_channel_definition(*channels, channel, true)) return fail("a channel could not be registered");
  }
  if (registered > 0 && !register_accounts(*database, registered, registered_prefix, registered_password)) {
    return fail("an account could not be registered");
  }
  return 0;
}
