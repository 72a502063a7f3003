// Helpers of the share tests: a fresh share store in a temporary folder,
// identities, owner keys and spool entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shares/share_mutations.h"
#include "shares/share_requests.h"
#include "shares/share_store.h"
#include "testkit/temp_dir.h"

namespace brellix::shares::test {

inline ShareSessionIdentity identity(std::uint8_t tag, std::uint64_t generation = 1) {
  ShareSessionIdentity id;
  id.instance.fill(tag);
  id.generation = generation;
  return id;
}

inline SpoolEntry add(std::string name, std::int64_t size, bool counted = true, ShareMedia media = Mp3Attributes{128, 44100, 200}) {
  return SpoolAdd{std::move(name), media, size, counted, false};
}
inline SpoolEntry remove(std::string name) { return SpoolRemove{std::move(name)}; }
inline SpoolEntry remove_all() { return SpoolRemoveAll{}; }

inline SpoolEntries entries(std::vector<SpoolEntry> list) {
  return std::make_shared<std::vector<SpoolEntry>>(std::move(list));
}

// A store opened in its own generation folder.
struct TempShareStore {
  testing::TempDir dir;
  std::filesystem::path database = dir.path() / "gen" / "shares.sqlite";
  ShareStore store = open();

  ShareStore open() {
    std::filesystem::create_directories(database.parent_path());
    auto opened = open_share_store(database.string(), protocol::get_share_schema_catalogue());
    if (!opened) throw std::runtime_error(describe(opened.error()));
    return *opened;
  }
};

// Admits and writes one spool for a session in one transaction of its own,
// as a writer round would (no caps).
inline void seed(const ShareStore& store, const ShareSessionIdentity& id, std::string owner,
                 std::vector<SpoolEntry> list) {
  auto writer = open_share_writer(store);
  if (!writer) throw std::runtime_error(describe(writer.error()));
  auto spool = entries(std::move(list));
  OwnerKey key = make_owner_key(std::move(owner));
  if (!(*writer)->db().execute_batch("BEGIN")) throw std::runtime_error("begin");
  ShareWriterBody admit = AdmitSpoolRequest{id, key, spool};
  ShareWriterBody write = WriteSpoolRequest{id, key, spool, 0, spool->size()};
  for (ShareWriterBody* body : {&admit, &write}) {
    auto applied = apply_writer_request(**writer, *body, ApplyInputs{});
    if (!applied) throw std::runtime_error(describe(applied.error()));
  }
  if (!(*writer)->db().execute_batch("COMMIT")) throw std::runtime_error("commit");
}

}  // namespace brellix::shares::test
