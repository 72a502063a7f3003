#include "admin/users/registered_page.h"

#include <algorithm>

#include "admin/management/row_documents.h"
#include "persistence/accounts/account_state.h"

namespace brellix::admin {

namespace {

std::uint64_t unsigned_count(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

std::optional<persistence::RegisteredUsersSort> registered_sort(const ListRequest& request) {
  if (!request.sort) return std::nullopt;
  return persistence::RegisteredUsersSort{*request.sort, request.descending};
}

}  // namespace

std::string write_registered_user_row(const persistence::RegisteredUserItem& row, std::string_view level_name) {
  RowJson document;
  document["id"] = row.id_text;
  document["username"] = row.username;
  document["levelName"] = level_name;
  document["level"] = std::clamp<std::int64_t>(row.level, 0, 5);
  document["pointBalance"] = row.point_balance;
  document["transfer"] = RowJson{{"downloads", unsigned_count(row.downloads)}, {"uploads", unsigned_count(row.uploads)}};
  document["lastIpAddress"] = text_or_null(row.last_address);
  document["lastVisitUtc"] = text_or_null(row.last_visit);
  document["onlineRate"] = row.online_rate ? RowJson(*row.online_rate) : RowJson(nullptr);
  document["isFriend"] = row.is_friend;
  document["muzzled"] = row.muzzled;
  document["cloaked"] = row.level >= 2 && (row.state_bits & persistence::kCloakedBit) != 0;
  document["passwordUnset"] = row.password_unset;
  return dump_row(document);
}

PageJob registered_page_job(std::shared_ptr<const features::ManagementBackend> backend) {
  return [backend](const ListRequest& request) -> std::expected<RenderedPage, ListError> {
    auto query = backend_request(request);
    query.sort = registered_sort(request);
    auto page = backend->list_registered_users(query);
    if (!page) return std::unexpected(page_error(page.error()));
    const auto names = level_names(*backend);
    return render(std::move(*page), [&names](const persistence::RegisteredUserItem& row) {
      const auto level = static_cast<std::size_t>(std::clamp<std::int64_t>(row.level, 0, 5));
      return write_registered_user_row(row, names[level]);
    });
  };
}

}  // namespace brellix::admin
