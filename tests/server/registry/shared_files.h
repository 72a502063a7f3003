// A real share store in a temporary folder, the registry's share index over
// it, and the files the tests' terminals share in it: the share counts and
// holders the registry reads back come from the store itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/session_key.h"
#include "registry/share_index.h"
#include "server/shares/share_test_support.h"
#include "shares/share_store.h"

namespace brellix::registry::testing {

class SharedFiles {
 public:
  shares::test::TempShareStore temp;
  std::shared_ptr<ShareIndex> index = std::make_shared<ShareIndex>(temp.store);

  // The session shares these files (each counted) under its user's name key;
  // once per session.
  void share(const SessionKey& key, std::string_view nick, const std::vector<std::string>& files) {
    std::vector<shares::SpoolEntry> entries;
    for (const auto& file : files) entries.push_back(shares::test::add(file, 1000));
    shares::test::seed(temp.store, share_identity_of(key), name_key(nick), std::move(entries));
  }
  // The session shares `count` counted files of names no other session
  // shares, so that the count is the session's own.
  void share_count(const SessionKey& key, std::string_view nick, std::uint64_t count) {
    std::vector<std::string> files;
    const std::string prefix = "set" + std::to_string(++sets_) + "-";
    for (std::uint64_t i = 0; i < count; ++i) files.push_back(prefix + std::to_string(i) + ".mp3");
    share(key, nick, files);
  }
  // The session's files leave the store, as when it logs out.
  void withdraw(const SessionKey& key, std::string_view nick) {
    auto writer = shares::open_share_writer(temp.store);
    ASSERT_TRUE(writer);
    shares::ShareWriterBody body = shares::RemoveSessionRequest{share_identity_of(key), shares::make_owner_key(name_key(nick))};
    ASSERT_TRUE((*writer)->db().execute_batch("BEGIN"));
    EXPECT_TRUE(shares::apply_writer_request(**writer, body, shares::ApplyInputs{}));
    ASSERT_TRUE((*writer)->db().execute_batch("COMMIT"));
  }
  // Every later read fails, as on a share store that has gone away.
  void close() { shares::close_share_store(temp.store); }

 private:
  int sets_ = 0;
};

}  // namespace brellix::registry::testing
