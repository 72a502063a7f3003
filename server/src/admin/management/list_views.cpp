#include "admin/management/list_views.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "admin/statistics/realtime.h"
#include "persistence/accounts/recovery.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 5> kListQueryFields{{
    {"cursor", FieldKind::Text, Presence::Defaulted},
    {"filter", FieldKind::Text, Presence::Defaulted},
    {"sort", FieldKind::Text, Presence::Defaulted},
    {"direction", FieldKind::Text, Presence::Defaulted},
    {"limit", FieldKind::U16, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kListQuery{"ListQuery", kListQueryFields, false};

constexpr std::string_view kPayloadPrefix = "v2|";
constexpr std::size_t kFilterBytes = 128;

constexpr std::array<std::string_view, 7> kOnlineSorts{"name", "level", "shared", "software", "speed", "ip", "server"};
constexpr std::array<std::string_view, 8> kRegisteredSorts{"username",  "level", "points", "downloads",
                                                           "uploads",   "ip",    "visit",  "rate"};

std::optional<std::string> text_at(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* text = std::get_if<std::string>(&document[index])) return *text;
  return std::nullopt;
}

bool is_sort_key(ListView view, std::string_view sort) {
  if (view == ListView::Online) return std::ranges::find(kOnlineSorts, sort) != kOnlineSorts.end();
  if (view == ListView::Registered) return std::ranges::find(kRegisteredSorts, sort) != kRegisteredSorts.end();
  return false;
}

void retire(CursorStore& store, const std::string& id) {
  if (store.retired.insert(id).second) store.retirement_order.push_back(id);
  while (store.retirement_order.size() > kRetiredCursorBound) {
    store.retired.erase(store.retirement_order.front());
    store.retirement_order.pop_front();
  }
}

}  // namespace

std::string_view describe(ListError error) {
  switch (error) {
    case ListError::InvalidSort: return "invalid_sort";
    case ListError::InvalidLimit: return "invalid_limit";
    case ListError::InvalidFilter: return "invalid_filter";
    case ListError::FilterNotSupported: return "filter_not_supported";
    case ListError::InvalidCursor: return "invalid_cursor";
    case ListError::ExpiredCursor: return "expired_cursor";
    case ListError::CrossRouteCursor: return "cross_route_cursor";
    case ListError::CursorContextMismatch: return "cursor_context_mismatch";
    case ListError::ManagementUnavailable: return "management_unavailable";
  }
  return "management_unavailable";
}

unsigned list_error_status(ListError error) { return error == ListError::ManagementUnavailable ? 503 : 400; }

std::expected<ListQuery, documents::RequestRejection> read_list_query(std::string_view target) {
  auto document = documents::read_query_document(target, kListQuery);
  if (!document) return std::unexpected(std::move(document.error()));
  ListQuery query;
  query.cursor = text_at(*document, 0);
  query.filter = text_at(*document, 1);
  query.sort = text_at(*document, 2);
  query.direction = text_at(*document, 3);
  if (const auto* limit = std::get_if<std::uint64_t>(&(*document)[4])) query.limit = static_cast<std::uint16_t>(*limit);
  return query;
}

std::expected<CursorKey, ListError> new_cursor_key() {
  CursorKey key{};
  if (!support::fill_random(key)) return std::unexpected(ListError::ManagementUnavailable);
  return key;
}

std::string cursor_signature(const CursorKey& key, std::string_view payload) {
  support::Sha256Stream digest;
  digest.update(support::ByteView(key.data(), key.size()));
  digest.update(payload);
  const auto sum = digest.finish();
  return support::hex_encode(sum);
}

void prune_expired_cursors(CursorStore& store, runtime::SteadyTime now) {
  while (!store.issue_order.empty()) {
    const std::string& id = store.issue_order.front();
    auto entry = store.live.find(id);
    if (entry != store.live.end()) {
      if (now - entry->second.issued < kCursorLifetime) break;
      store.live.erase(entry);
      retire(store, id);
    }
    store.issue_order.pop_front();
  }
}

std::expected<std::string, ListError> issue_cursor(CursorStore& store, const CursorKey& key, CursorEntry entry,
                                                   runtime::SteadyTime now) {
  auto id = support::uuid_v4_text();
  if (!id) return std::unexpected(ListError::ManagementUnavailable);
  std::string payload = std::string(kPayloadPrefix) + *id;
  {
    std::lock_guard lock(store.mutex);
    prune_expired_cursors(store, now);
    entry.issued = now;
    store.live.insert_or_assign(*id, std::move(entry));
    store.issue_order.push_back(*id);
    while (store.issue_order.size() > kLiveCursorBound) {
      const std::string oldest = std::move(store.issue_order.front());
      store.issue_order.pop_front();
      if (store.live.erase(oldest) != 0) retire(store, oldest);
    }
  }
  return payload + "." + cursor_signature(key, payload);
}

std::expected<ListRequest, ListError> validate_list_query(const ListQuery& query, ListView view,
                                                          CursorStore& store, const CursorKey& key,
                                                          runtime::SteadyTime now) {
  ListRequest request;
  if (query.limit) {
    if (*query.limit != 100 && *query.limit != 200 && *query.limit != 500) {
      return std::unexpected(ListError::InvalidLimit);
    }
    request.limit = *query.limit;
  }
  const bool filtered_view = view == ListView::Online || view == ListView::Registered;
  if (query.filter) {
    const std::string_view trimmed = support::trim_white_space(*query.filter);
    if (!trimmed.empty()) {
      if (trimmed.size() > kFilterBytes) return std::unexpected(ListError::InvalidFilter);
      if (!filtered_view) return std::unexpected(ListError::FilterNotSupported);
      request.filter = std::string(trimmed);
    }
  }
  if (!query.sort) {
    if (query.direction) return std::unexpected(ListError::InvalidSort);
  } else {
    if (!is_sort_key(view, *query.sort)) return std::unexpected(ListError::InvalidSort);
    if (query.direction && *query.direction != "asc" && *query.direction != "desc") {
      return std::unexpected(ListError::InvalidSort);
    }
    request.sort = *query.sort;
    request.descending = query.direction == "desc";
  }
  if (!query.cursor) return request;

  const std::string_view cursor = *query.cursor;
  const auto dot = cursor.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(ListError::InvalidCursor);
  const std::string_view payload = cursor.substr(0, dot);
  const std::string expected = cursor_signature(key, payload);
  if (!support::constant_time_equal(support::as_bytes(cursor.substr(dot + 1)), support::as_bytes(expected))) {
    return std::unexpected(ListError::InvalidCursor);
  }
  if (!payload.starts_with(kPayloadPrefix)) return std::unexpected(ListError::InvalidCursor);
  const std::string_view id = payload.substr(kPayloadPrefix.size());
  if (!persistence::parse_uuid_text(id)) return std::unexpected(ListError::InvalidCursor);

  std::lock_guard lock(store.mutex);
  prune_expired_cursors(store, now);
  const auto found = store.live.find(id);
  if (found == store.live.end()) {
    return std::unexpected(store.retired.contains(id) ? ListError::ExpiredCursor : ListError::InvalidCursor);
  }
  const CursorEntry& entry = found->second;
  if (entry.view != view) return std::unexpected(ListError::CrossRouteCursor);
  if (entry.limit != request.limit || entry.filter != request.filter || entry.sort != request.sort ||
      entry.descending != request.descending) {
    return std::unexpected(ListError::CursorContextMismatch);
  }
  request.continuation = Continuation{entry.snapshot, entry.position};
  return request;
}

std::string write_list_page(const std::vector<std::string>& rows, const std::optional<std::string>& next_cursor,
                            std::uint64_t total, std::int64_t observed_unix_seconds) {
  std::string out = "{\"rows\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += rows[i];
  }
  out += "],\"nextCursor\":";
  out += next_cursor ? nlohmann::json(*next_cursor).dump() : "null";
  out += ",\"totalCount\":" + std::to_string(total);
  out += ",\"observedAtUtc\":\"" + rfc3339_utc(observed_unix_seconds) + "\"}";
  return out;
}

}  // namespace brellix::admin
