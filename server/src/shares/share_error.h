// Errors of the share store and its runtime: the storage classes of a failed
// storage step, the error kinds, the identifiers that event lines print after
// "error_id=" and the texts they print after "error=".
// Plain values, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::persistence {
struct SqliteError;
}

namespace brellix::shares {

// The class of a storage failure. The share runtime keeps a class in one
// byte: 0 to 6 is unhealthy with that class, any larger value healthy.
enum class ShareStorageClass : std::uint8_t {
  SqliteFull = 0,
  Io = 1,
  Transaction = 2,
  Commit = 3,
  WriterStopped = 4,
  Schema = 5,
  Integrity = 6,
};

inline constexpr std::uint8_t kShareWriterHealthy = 7;

// "share-storage-io", ...
std::string_view share_storage_class_id(ShareStorageClass storage_class);
// "Io", ... (the names that error texts carry).
std::string_view share_storage_class_name(ShareStorageClass storage_class);
// The class a state byte holds: 0 to 6, nothing for a healthy byte.
std::optional<ShareStorageClass> storage_class_from_byte(std::uint8_t value);

enum class ShareStoreErrorKind : std::uint8_t {
  SessionStale,
  WriterQueueClosed,
  FeatureUnavailable,
  WriterTaskFailed,
  StorageClosed,
  Storage,
  TempIo,
  InvalidEntry,  // a share-list change whose values the store cannot keep
};

// One failure. `step` is a static step word ("open-reader"); it and
// `storage_class` are set for Storage, `step`, `path` and `os_error` for
// TempIo.
struct ShareStoreError {
  ShareStoreErrorKind kind = ShareStoreErrorKind::Storage;
  std::string_view step;
  ShareStorageClass storage_class = ShareStorageClass::Transaction;
  std::string path;
  int os_error = 0;

  static ShareStoreError of(ShareStoreErrorKind kind) { return ShareStoreError{kind, {}, {}, {}, 0}; }
  static ShareStoreError storage(std::string_view step, ShareStorageClass storage_class) {
    return ShareStoreError{ShareStoreErrorKind::Storage, step, storage_class, {}, 0};
  }
  static ShareStoreError temp_io(std::string path, std::string_view step, int os_error) {
    return ShareStoreError{ShareStoreErrorKind::TempIo, step, ShareStorageClass::Io, std::move(path), os_error};
  }

  bool is_storage() const { return kind == ShareStoreErrorKind::Storage; }
  friend bool operator==(const ShareStoreError&, const ShareStoreError&) = default;
};

// The text event lines print after "error=".
std::string describe(const ShareStoreError& error);
// The identifier event lines print after "error_id=".
std::string_view share_error_id(const ShareStoreError& error);

// The class of a failed SQLite call: SQLITE_FULL, the I/O family and the
// corruption family by their primary code; everything else (other codes and
// failures of this layer's own checks) takes the step's default.
ShareStorageClass share_storage_class(const persistence::SqliteError& error,
                                      ShareStorageClass step_default);

// A Storage error for a failed SQLite call at `step`.
ShareStoreError storage_failure(std::string_view step, const persistence::SqliteError& error,
                                ShareStorageClass step_default);

}  // namespace brellix::shares
