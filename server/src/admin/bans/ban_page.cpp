#include "admin/bans/ban_page.h"

#include <algorithm>

#include "admin/management/row_documents.h"

namespace brellix::admin {

std::string write_ban_row(const persistence::BanListItem& row) {
  RowJson document;
  document["id"] = row.id_text;
  document["username"] = text_or_null(row.row.username);
  document["ipAddress"] = text_or_null(row.row.ip_address);
  document["bannedAtUtc"] = row.row.banned_at_utc;
  document["expiresAtUtc"] = text_or_null(row.row.expires_at_utc);
  document["reason"] = row.row.reason;
  return dump_row(document);
}

PageJob ban_page_job(std::shared_ptr<const features::ManagementBackend> backend, runtime::Clock* clock) {
  return [backend, clock](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(*clock), 0));
    auto page = backend->list_bans(backend_request(request), now);
    if (!page) return std::unexpected(page_error(page.error()));
    return render(std::move(*page), write_ban_row);
  };
}

}  // namespace brellix::admin
