// A data root with a migrated main.sqlite whose stored listener is one free
// loopback port, for tests that start the OpenNap service or the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "testkit/loopback_port.h"

namespace brellix::testing {

// Creates main.sqlite in `root` and stores one listener 127.0.0.1:`port`.
inline persistence::MainDatabase prepare_listener_database(const std::filesystem::path& root, std::uint16_t port) {
  auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
  auto record = settings::load_or_bootstrap_settings_snapshot(*database, "test.example");
  auto changed = settings::clone_settings_snapshot(record->settings);
  changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port}};
  changed.listen_ipv6 = false;
  (void)settings::write_settings_snapshot(*database, record->revision, changed, "test");
  return *database;
}

// Stores an account of that level as the administration would.
inline bool register_test_account(const persistence::MainDatabase& database, const std::string& name,
                                  const std::string& password, std::uint32_t level) {
  persistence::AccountRegistration account;
  account.username = name;
  account.password = password;
  account.level = level;
  account.created_by = "test";
  account.last_set_by = "test";
  auto id = persistence::new_account_id();
  if (!id) return false;
  account.new_id = *id;
  return persistence::register_account(database, account).has_value();
}

struct ClientFrame {
  std::uint16_t type = 0;
  std::string payload;
};

// One OpenNap frame: little-endian payload length and type, then the payload.
inline void write_frame(boost::asio::ip::tcp::socket& socket, std::uint16_t type, std::string_view payload) {
  std::string bytes;
  const auto length = static_cast<std::uint16_t>(payload.size());
  bytes.push_back(static_cast<char>(length & 0xff));
  bytes.push_back(static_cast<char>(length >> 8));
  bytes.push_back(static_cast<char>(type & 0xff));
  bytes.push_back(static_cast<char>(type >> 8));
  bytes.append(payload);
  boost::asio::write(socket, boost::asio::buffer(bytes));
}

inline ClientFrame read_frame(boost::asio::ip::tcp::socket& socket) {
  unsigned char header[4];
  boost::asio::read(socket, boost::asio::buffer(header));
  ClientFrame frame;
  frame.type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
  frame.payload.resize(static_cast<std::size_t>(header[0] | (header[1] << 8)));
  boost::asio::read(socket, boost::asio::buffer(frame.payload));
  return frame;
}

}  // namespace brellix::testing
