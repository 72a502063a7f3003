#include "shares/share_error.h"

#include <sqlite3.h>

#include "persistence/sqlite.h"

namespace brellix::shares {

std::string_view share_storage_class_id(ShareStorageClass storage_class) {
  switch (storage_class) {
    case ShareStorageClass::SqliteFull:
      return "share-storage-sqlite-full";
    case ShareStorageClass::Io:
      return "share-storage-io";
    case ShareStorageClass::Transaction:
      return "share-storage-transaction";
    case ShareStorageClass::Commit:
      return "share-storage-commit";
    case ShareStorageClass::WriterStopped:
      return "share-storage-writer-stopped";
    case ShareStorageClass::Schema:
      return "share-storage-schema";
    case ShareStorageClass::Integrity:
      return "share-storage-integrity";
  }
  return "share-storage-transaction";
}

std::string_view share_storage_class_name(ShareStorageClass storage_class) {
  switch (storage_class) {
    case ShareStorageClass::SqliteFull:
      return "SqliteFull";
    case ShareStorageClass::Io:
      return "Io";
    case ShareStorageClass::Transaction:
      return "Transaction";
    case ShareStorageClass::Commit:
      return "Commit";
    case ShareStorageClass::WriterStopped:
      return "WriterStopped";
    case ShareStorageClass::Schema:
      return "Schema";
    case ShareStorageClass::Integrity:
      return "Integrity";
  }
  return "Transaction";
}

std::optional<ShareStorageClass> storage_class_from_byte(std::uint8_t value) {
  if (value >= kShareWriterHealthy) return std::nullopt;
  return static_cast<ShareStorageClass>(value);
}

std::string describe(const ShareStoreError& error) {
  switch (error.kind) {
    case ShareStoreErrorKind::SessionStale:
      return "the share command session generation is stale or revoked";
    case ShareStoreErrorKind::WriterQueueClosed:
      return "the bounded share writer queue is closed";
    case ShareStoreErrorKind::FeatureUnavailable:
      return "the share feature has no remaining session cleanup capacity";
    case ShareStoreErrorKind::WriterTaskFailed:
      return "the share writer task terminated unexpectedly";
    case ShareStoreErrorKind::StorageClosed:
      return "the share storage is closed for shutdown";
    case ShareStoreErrorKind::Storage: {
      std::string text = "share storage failed during ";
      text += error.step;
      text += " (";
      text += share_storage_class_name(error.storage_class);
      text += ")";
      return text;
    }
    case ShareStoreErrorKind::TempIo: {
      std::string text = "share temporary storage I/O failed during ";
      text += error.step;
      return text;
    }
    case ShareStoreErrorKind::InvalidEntry:
      return "the shared file holds a value that the share store cannot keep";
  }
  return {};
}

std::string_view share_error_id(const ShareStoreError& error) {
  switch (error.kind) {
    case ShareStoreErrorKind::SessionStale:
      return "share-session-stale";
    case ShareStoreErrorKind::WriterQueueClosed:
      return "share-writer-queue-closed";
    case ShareStoreErrorKind::FeatureUnavailable:
      return "share-feature-unavailable";
    case ShareStoreErrorKind::WriterTaskFailed:
      return "share-writer-task-failed";
    case ShareStoreErrorKind::StorageClosed:
      return "share-storage-closed";
    case ShareStoreErrorKind::Storage:
      return share_storage_class_id(error.storage_class);
    case ShareStoreErrorKind::TempIo:
      return "share-temp-io";
    case ShareStoreErrorKind::InvalidEntry:
      return "share-entry-invalid";
  }
  return {};
}

ShareStorageClass share_storage_class(const persistence::SqliteError& error,
                                      ShareStorageClass step_default) {
  if (error.kind != persistence::SqliteErrorKind::Sqlite) return step_default;
  switch (error.primary_code()) {
    case SQLITE_FULL:
      return ShareStorageClass::SqliteFull;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ShareStorageClass::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ShareStorageClass::Integrity;
    default:
      return step_default;
  }
}

ShareStoreError storage_failure(std::string_view step, const persistence::SqliteError& error,
                                ShareStorageClass step_default) {
  return ShareStoreError::storage(step, share_storage_class(error, step_default));
}

}  // namespace brellix::shares
