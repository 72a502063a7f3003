#include "admin/links/links_view.h"

#include <iterator>

#include "admin/management/row_documents.h"

namespace brellix::admin {
namespace {

using Json = RowJson;

// The word of how a server's last link ended; none for an unknown code.
Json end_reason_word(std::optional<std::uint8_t> reason) {
  static constexpr const char* kWords[] = {"unreachable", "refused", "auth_failed", "lost", "remote_closed", "operator"};
  if (!reason || *reason >= std::size(kWords)) return nullptr;
  return kWords[*reason];
}

}  // namespace

std::string write_linked_server_row(const links::LinkedServerAdminItem& item, bool runtime_present) {
  const auto& stored = item.item;
  Json state = nullptr;
  Json via = nullptr;
  if (runtime_present) {
    if (item.live) {
      state = item.live->state;
      if (item.live->state == "linked_via" && item.live->announced_name) via = *item.live->announced_name;
    } else {
      state = "disconnected";
    }
  }
  Json document;
  document["id"] = "[" + stored.hostname + "]:" + std::to_string(stored.port);
  document["hostname"] = stored.hostname;
  document["port"] = stored.port;
  document["state"] = std::move(state);
  document["stateVia"] = std::move(via);
  const auto live_figure = [&](const std::optional<std::int64_t> links::LinkLiveState::*field) -> Json {
    if (!runtime_present || !item.live || !(*item.live.*field)) return nullptr;
    return *(*item.live.*field);
  };
  document["lastError"] = runtime_present && !item.live ? end_reason_word(item.end_reason) : Json(nullptr);
  document["userCount"] = live_figure(&links::LinkLiveState::users);
  document["fileCount"] = live_figure(&links::LinkLiveState::files);
  document["totalBytes"] = live_figure(&links::LinkLiveState::bytes);
  document["connectedSeconds"] = runtime_present && item.live && item.live->connected_seconds
                                     ? Json(*item.live->connected_seconds)
                                     : Json(nullptr);
  document["authMode"] = stored.password_authentication ? "password" : "resolve";
  document["reconnectAtUtc"] = nullptr;
  document["comment"] = stored.comment;
  document["enabled"] = stored.enabled;
  document["hasPassword"] = stored.password_set;
  document["lanOverrideIp"] = stored.lan_override_ip ? Json(*stored.lan_override_ip) : Json(nullptr);
  document["compressionMode"] = links::compression_mode_text(stored.compression_mode);
  document["autoReconnect"] = stored.auto_reconnect;
  document["reconnectSeconds"] = stored.reconnect_seconds;
  document["redirectTarget"] = stored.redirect_target;
  return dump_row(document);
}

std::expected<RenderedPage, ListError> list_linked_servers(const links::LinkedServerManagementState& state,
                                                           const ListRequest& request) {
  links::LinkedServerPageRequest query;
  query.page_size = request.limit;
  if (request.continuation) {
    query.token = links::LinkedServerPageToken{request.continuation->snapshot, request.continuation->position};
  }
  auto page = links::linked_server_admin_page(state, query);
  if (!page) {
    return std::unexpected(page.error() == links::LinkedServerPageFailure::StaleToken
                               ? ListError::ExpiredCursor
                               : ListError::ManagementUnavailable);
  }
  RenderedPage out;
  for (const auto& item : page->items) out.rows.push_back(write_linked_server_row(item, state.status != nullptr));
  out.snapshot = std::move(page->revision);
  out.next_position = std::move(page->next_cursor);
  out.total = page->total;
  return out;
}

PageJob linked_server_page_job(std::shared_ptr<const links::LinkedServerManagementState> links) {
  return [links](const ListRequest& request) { return list_linked_servers(*links, request); };
}

}  // namespace brellix::admin
