// What the share writer is asked to do: spool entries (one share-list change
// each), the request kinds with their fields, the one-shot reply and the
// result slots of the requests that answer a value, the share limits and the
// rejection notices. Built by the share runtime, consumed by the writer.
// A request moves between threads whole; its result slots are shared cells
// behind their own mutexes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/oneshot.h"
#include "shares/share_error.h"
#include "shares/share_identity.h"

namespace brellix::shares {

// The attributes of an MP3 file; every other file has a kind 0 to 6 (audio,
// video, image, text, application, cd, other).
struct Mp3Attributes {
  std::uint32_t bitrate = 0;
  std::uint32_t frequency = 0;
  std::uint32_t duration = 0;
  friend bool operator==(const Mp3Attributes&, const Mp3Attributes&) = default;
};
struct MediaKind {
  std::uint8_t kind = 0;
  friend bool operator==(const MediaKind&, const MediaKind&) = default;
};
using ShareMedia = std::variant<Mp3Attributes, MediaKind>;

struct SpoolAdd {
  std::string filename;  // UTF-8, exactly as the client sent it
  ShareMedia media;
  std::int64_t size = 0;
  bool counted = true;
  bool rejected = false;  // set by the writer's admission, read by its later writes
};
struct SpoolRemove {
  std::string filename;
};
struct SpoolRemoveAll {};
using SpoolEntry = std::variant<SpoolAdd, SpoolRemove, SpoolRemoveAll>;

// The entries of one flush, shared by the flush task and the writer's
// admission and write requests. Only the writer changes them (the rejected
// flags), on its own thread.
using SpoolEntries = std::shared_ptr<std::vector<SpoolEntry>>;

// A value the writer puts in before the round commits; read after the reply.
template <typename T>
struct ResultSlot {
  std::mutex mutex;
  std::optional<T> value;

  void put(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::move(value);
  }
};
template <typename T>
using SharedSlot = std::shared_ptr<ResultSlot<T>>;

struct AttachItem {
  std::string filename;
  std::int64_t expected_size = 0;
  ShareRoot root{};
};
struct PickedRoot {
  ShareRoot root{};
  std::uint64_t size = 0;
  friend bool operator==(const PickedRoot&, const PickedRoot&) = default;
};

struct AttachRootsRequest {
  ShareSessionIdentity identity;
  std::vector<AttachItem> items;
  SharedSlot<std::vector<std::uint8_t>> result;  // per item: 0 attached, 1 unknown, 2 size mismatch
};
struct PickRootRequest {
  ShareSessionIdentity identity;
  std::uint64_t seed = 0;
  SharedSlot<std::optional<PickedRoot>> result;
};
// A failed hash proof: the root is cleared from the session's shares. The
// result code is the proof's (1 mismatch, 2 absent, 3 timeout); any other
// code clears nothing.
struct RemoveRootRequest {
  ShareSessionIdentity identity;
  ShareRoot root{};
  SharedSlot<std::uint64_t> result;  // the number of shares cleared
  std::uint8_t result_code = 1;
};
struct ShutdownRequest {};
struct RemoveSessionRequest {
  ShareSessionIdentity identity;
  OwnerKey owner;
};
struct AdmitSpoolRequest {
  ShareSessionIdentity identity;
  OwnerKey owner;
  SpoolEntries entries;
};
struct WriteSpoolRequest {
  ShareSessionIdentity identity;
  OwnerKey owner;
  SpoolEntries entries;
  std::size_t start = 0;
  std::size_t end = 0;
};
struct ShareTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ShareTotals&, const ShareTotals&) = default;
};
struct ReadTotalsRequest {
  ShareSessionIdentity identity;
  SharedSlot<ShareTotals> result;
};

// In this order: the order is the discriminant order of the body.
using ShareWriterBody = std::variant<AttachRootsRequest, PickRootRequest, RemoveRootRequest, ShutdownRequest,
                                     RemoveSessionRequest, AdmitSpoolRequest, WriteSpoolRequest, ReadTotalsRequest>;

struct ShareWriterReply {
  enum class Kind : std::uint8_t { Stale, Failed, Applied };
  Kind kind = Kind::Applied;
  ShareStorageClass storage_class = ShareStorageClass::Transaction;  // Failed only
  std::string_view step;                                             // Failed only

  static ShareWriterReply stale() { return {Kind::Stale, {}, {}}; }
  static ShareWriterReply applied() { return {Kind::Applied, {}, {}}; }
  static ShareWriterReply failed(ShareStorageClass c, std::string_view s) { return {Kind::Failed, c, s}; }
  friend bool operator==(const ShareWriterReply&, const ShareWriterReply&) = default;
};

struct ShareWriterRequest {
  std::optional<runtime::OneshotSender<ShareWriterReply>> reply;
  ShareWriterBody body;
};

// The session a request belongs to; nothing for Shutdown.
const ShareSessionIdentity* request_identity(const ShareWriterBody& body);

// The share-limit settings the writer reads once per round: each cap absent
// means no cap. The settings side publishes new values into the cell.
struct ShareLimits {
  std::optional<std::uint64_t> per_user_cap;
  std::optional<std::uint64_t> server_total_cap;
  bool search_paused = false;
};
class ShareLimitCell {
 public:
  explicit ShareLimitCell(ShareLimits limits = {}) : limits_(limits) {}
  ShareLimits read() const {
    std::shared_lock lock(mutex_);
    return limits_;
  }
  void publish(ShareLimits limits) {
    std::unique_lock lock(mutex_);
    limits_ = limits;
  }

 private:
  mutable std::shared_mutex mutex_;
  ShareLimits limits_;
};

enum class ShareRejectionReason : std::uint8_t { ServerTotalCap, PerUserCap };
struct ShareRejection {
  ShareRejectionReason reason = ShareRejectionReason::PerUserCap;
  std::string filename;
  friend bool operator==(const ShareRejection&, const ShareRejection&) = default;
};

}  // namespace brellix::shares
