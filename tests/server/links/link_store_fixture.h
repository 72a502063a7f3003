// A migrated main.sqlite in a fresh data root (the accounts fixture) with a
// linked-server repository over it, a publisher, and helpers that build a
// linked server to add and read stored values back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "links/store/linked_servers.h"
#include "server/persistence/accounts/account_fixture.h"
#include "support/crypto.h"

namespace brellix::links::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) { return support::as_bytes(text); }

inline std::string text_of_bytes(const WipedBytes& bytes) { return std::string(bytes.view()); }

inline NewLinkedServer server(std::string_view host, std::uint16_t port, std::string_view password = "secret",
                              std::string_view remote = "remote") {
  NewLinkedServer s;
  s.hostname = host;
  s.port = port;
  s.password = bytes_of(password);
  s.remote_password = bytes_of(remote);
  return s;
}

class LinkStoreTest : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    repo_ = LinkedServerRepository{database_, make_link_settings_publisher(default_link_settings())};
  }

  void add(std::string_view host, std::uint16_t port, std::string_view password = "secret") {
    auto added = add_linked_server(repo_, server(host, port, password), true);
    ASSERT_TRUE(added) << host << ": " << (added ? "" : describe(added.error()));
  }

  // Runs SQL with CHECK constraints off (rows no store would write).
  void exec_unchecked(std::string_view sql) {
    auto c = connect();
    ASSERT_TRUE(c.execute_batch("PRAGMA ignore_check_constraints = ON"));
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().description();
  }

  LinkedServerRepository repo_;
};

}  // namespace brellix::links::testing
