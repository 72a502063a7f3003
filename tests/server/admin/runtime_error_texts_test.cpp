// The texts of the runtime services' errors that reach operators through
// event lines, checked against their owners: the share runtime's, the share
// query's and the restart's.
#include <gtest/gtest.h>

#include "features/server_admin/self_restart.h"
#include "shares/share_error.h"
#include "shares/share_frames.h"

namespace brellix::admin {
namespace {

TEST(RuntimeErrorTexts, ShareRuntime) {
  using shares::ShareStoreError;
  using Kind = shares::ShareStoreErrorKind;
  const std::pair<Kind, std::string_view> plain[] = {
      {Kind::SessionStale, "the share command session generation is stale or revoked"},
      {Kind::WriterQueueClosed, "the bounded share writer queue is closed"},
      {Kind::FeatureUnavailable, "the share feature has no remaining session cleanup capacity"},
      {Kind::WriterTaskFailed, "the share writer task terminated unexpectedly"},
      {Kind::StorageClosed, "the share storage is closed for shutdown"},
  };
  for (const auto& [kind, text] : plain) {
    ShareStoreError error;
    error.kind = kind;
    EXPECT_EQ(shares::describe(error), text);
  }
  using Class = shares::ShareStorageClass;
  const std::pair<Class, std::string_view> classes[] = {
      {Class::SqliteFull, "SqliteFull"}, {Class::Io, "Io"},         {Class::Transaction, "Transaction"},
      {Class::Commit, "Commit"},         {Class::WriterStopped, "WriterStopped"}, {Class::Schema, "Schema"},
      {Class::Integrity, "Integrity"}};
  for (const auto& [storage_class, name] : classes) {
    ShareStoreError error;
    error.kind = Kind::Storage;
    error.step = "commit-batch";
    error.storage_class = storage_class;
    EXPECT_EQ(shares::describe(error), "share storage failed during commit-batch (" + std::string(name) + ")");
  }
  // The I/O error itself is carried, not rendered.
  auto temp = ShareStoreError::temp_io("/tmp/x", "spool-write", 28);
  EXPECT_EQ(shares::describe(temp), "share temporary storage I/O failed during spool-write");
}

TEST(RuntimeErrorTexts, ShareQuery) {
  shares::ResultFrameError unencodable;
  unencodable.kind = shares::ResultFrameError::Kind::Unencodable;
  EXPECT_EQ(shares::describe(unencodable), "share query wire text cannot be represented by the selected encoding");
  shares::ResultFrameError frame;
  frame.kind = shares::ResultFrameError::Kind::Frame;
  frame.frame.kind = protocol::FrameErrorKind::PayloadTooLarge;
  EXPECT_EQ(shares::describe(frame), "share query frame error: " + protocol::describe(frame.frame));
}

TEST(RuntimeErrorTexts, SelfRestart) {
  EXPECT_EQ(features::describe(features::SelfRestartError::ExecutableNotFound), "current executable path is unavailable");
}

}  // namespace
}  // namespace brellix::admin
