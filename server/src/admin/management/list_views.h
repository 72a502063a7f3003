// The list views of the management pages: the query every list reads, its
// validation into a page request, the signed continuation cursors with
// their bounded store, and the page envelope the lists answer with.
// The cursor store is shared by every list request; its one mutex is held
// only for in-memory work, never across an await or a page read. The other
// functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/documents/reader.h"
#include "runtime/clock.h"

namespace brellix::admin {

enum class ListError : std::uint8_t {
  InvalidSort,
  InvalidLimit,
  InvalidFilter,
  FilterNotSupported,
  InvalidCursor,
  ExpiredCursor,
  CrossRouteCursor,
  CursorContextMismatch,
  ManagementUnavailable,
};
// The error code: "invalid_sort", ..., "management_unavailable".
std::string_view describe(ListError error);
// 400 for every kind but ManagementUnavailable (503).
unsigned list_error_status(ListError error);

enum class ListView : std::uint8_t { Online, Registered, Links, Channels, Bans };

struct ListQuery {
  std::optional<std::string> cursor;
  std::optional<std::string> filter;
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<std::uint16_t> limit;
};
// Unknown parameters are ignored; a repeated one or a limit that is not a
// 16-bit decimal number is the reader's 400 plain-text rejection.
std::expected<ListQuery, documents::RequestRejection> read_list_query(std::string_view target);

struct Continuation {
  std::string snapshot;
  std::string position;
};

struct ListRequest {
  std::uint16_t limit = 200;               // 100, 200 or 500
  std::optional<std::string> filter;       // trimmed, 1 to 128 bytes
  std::optional<std::string> sort;         // one of the view's keys
  bool descending = false;
  std::optional<Continuation> continuation;
};

using CursorKey = std::array<std::uint8_t, 16>;
// 16 bytes of system randomness; ManagementUnavailable without them.
std::expected<CursorKey, ListError> new_cursor_key();

// 64 lower-case hex digits of SHA-256 over the key, then the payload.
std::string cursor_signature(const CursorKey& key, std::string_view payload);

struct CursorEntry {
  std::string snapshot;
  std::string position;
  ListView view = ListView::Online;
  std::uint16_t limit = 200;
  std::optional<std::string> filter;
  std::optional<std::string> sort;
  bool descending = false;
  runtime::SteadyTime issued{};
};

inline constexpr std::size_t kLiveCursorBound = 4096;
inline constexpr std::size_t kRetiredCursorBound = 4096;
inline constexpr std::chrono::seconds kCursorLifetime{900};

// Live cursors by id with their issue order, and the ids of cursors that
// expired or were pushed out (remembered until 4096 later retirements).
// Lock: `mutex`, a leaf; taken by `issue_cursor` and `validate_list_query`.
struct CursorStore {
  std::mutex mutex;
  std::map<std::string, CursorEntry, std::less<>> live;
  std::deque<std::string> issue_order;
  std::set<std::string, std::less<>> retired;
  std::deque<std::string> retirement_order;
};

// Retires every cursor at least 900 s old, oldest first. Caller holds the lock.
void prune_expired_cursors(CursorStore& store, runtime::SteadyTime now);

// Stores the entry under a new random id stamped `now` and returns
// "v2|<uuid>.<signature>"; ManagementUnavailable without randomness.
std::expected<std::string, ListError> issue_cursor(CursorStore& store, const CursorKey& key, CursorEntry entry,
                                                   runtime::SteadyTime now);

// The view's checks in their fixed order: limit, filter, sort and
// direction, then the cursor (signature, store, view, context).
std::expected<ListRequest, ListError> validate_list_query(const ListQuery& query, ListView view,
                                                          CursorStore& store, const CursorKey& key,
                                                          runtime::SteadyTime now);

// The ListPage document; `rows` are JSON object texts written in order.
std::string write_list_page(const std::vector<std::string>& rows, const std::optional<std::string>& next_cursor,
                            std::uint64_t total, std::int64_t observed_unix_seconds);

}  // namespace brellix::admin
