// The paging rule of the administration lists (registered users, bans,
// channels): the caller's query fetches up to one row more than the page
// size; a stale expected revision is a conflict even when the rows are the
// same; the next cursor is that of the last row kept when more rows follow.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brellix::features {

// One byte next to the answer: 0 the store failed, 1 revision conflict,
// 2 not found, 3 not allowed.
enum class ManagementCode : std::uint8_t { StoreFailed = 0, RevisionConflict = 1, NotFound = 2, NotAllowed = 3 };

template <typename Row>
struct ManagementPage {
  std::vector<Row> rows;
  std::optional<std::string> next_cursor;
  std::string revision;
  std::uint64_t total = 0;  // rows over every page (set by the caller)
};

template <typename Row, typename CursorOf>
std::expected<ManagementPage<Row>, ManagementCode> page_of_rows(std::vector<Row> rows, std::size_t page_size,
                                                                std::string revision,
                                                                const std::optional<std::string>& expected_revision,
                                                                CursorOf cursor_of) {
  if (expected_revision && *expected_revision != revision) return std::unexpected(ManagementCode::RevisionConflict);
  ManagementPage<Row> page;
  page.revision = std::move(revision);
  if (rows.size() > page_size) {
    rows.resize(page_size);
    if (!rows.empty()) page.next_cursor = cursor_of(rows.back());
  }
  page.rows = std::move(rows);
  return page;
}

}  // namespace brellix::features
