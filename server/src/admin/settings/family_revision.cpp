#include "admin/settings/family_revision.h"

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "admin/errors.h"
#include "settings/store/family_fingerprint.h"

namespace brellix::admin {
namespace {

// The settings pages whose families share a section with other pages. The
// section-revisioned families (level names, announcement, consent,
// local2global, leech history, OpenNap TLS, server name, MOTD, login
// notice) show their section revision and are not wrapped.
constexpr std::array<std::string_view, 20> kFamilyPaths = {
    "/api/v1/admin/settings/console",
    "/api/v1/admin/settings/startup-browser",
    "/api/v1/admin/settings/upnp",
    "/api/v1/admin/settings/protocol-language",
    "/api/v1/admin/settings/update-check",
    "/api/v1/admin/settings/channel",
    "/api/v1/admin/settings/client-blocklist",
    "/api/v1/admin/settings/login",
    "/api/v1/admin/settings/listener",
    "/api/v1/admin/settings/logging",
    "/api/v1/admin/settings/private-message",
    "/api/v1/admin/settings/ban",
    "/api/v1/admin/settings/msgserv",
    "/api/v1/admin/settings/password-rules",
    "/api/v1/admin/settings/user-id-blacklist",
    "/api/v1/admin/settings/transfer-request-limit",
    "/api/v1/admin/settings/search",
    "/api/v1/admin/settings/share-limits",
    "/api/v1/admin/settings/extended-report",
    "/api/v1/admin/settings/minimum-share",
};

http::Response revision_conflict() {
  const auto conflict = settings::revision_conflict_response();
  return http::text_response(conflict.status, std::string(conflict.content_type), std::string(conflict.body));
}

// The whole body of a response the layer must read; none for a streamed
// body or one over the limit.
std::optional<std::string> read_response_body(http::Response& response) {
  if (response.stream || response.upgrade || response.body.size() > kFamilyBodyLimit) return std::nullopt;
  return std::move(response.body);
}

// The document's "revision" when it is a JSON object with a non-negative
// integer there.
std::optional<std::uint64_t> section_revision(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  auto found = document.find("revision");
  if (found == document.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Header names the internal requests and a rewritten response leave out.
constexpr std::array<std::string_view, 3> kInternalGetDropped = {"If-Match", "Content-Length", "Content-Type"};
constexpr std::array<std::string_view, 2> kInternalPutDropped = {"If-Match", "Content-Length"};
constexpr std::array<std::string_view, 2> kRewriteDropped = {"Content-Length", "ETag"};

http::Headers headers_without(const http::Headers& headers, std::span<const std::string_view> names) {
  http::Headers kept;
  for (const auto& [name, value] : headers.fields()) {
    const bool dropped = std::any_of(names.begin(), names.end(), [&name](std::string_view dropped_name) {
      return http::equal_ignoring_ascii_case(name, dropped_name);
    });
    if (!dropped) kept.add(name, value);
  }
  return kept;
}

http::Request internal_request(const http::Request& outer, std::string_view method, http::Headers headers,
                               std::string body) {
  http::Request request;
  request.method = std::string(method);
  request.target = outer.target;
  request.version = outer.version;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connection = outer.connection;
  request.extensions = outer.extensions;
  return request;
}

// The section revision of the current document when its family revision
// is the one the client sent; otherwise the answer to give.
std::expected<std::uint64_t, http::Response> check_current(http::Response& current, std::uint64_t family_revision) {
  if (current.status != 200) return std::unexpected(std::move(current));
  auto body = read_response_body(current);
  if (!body) return std::unexpected(bare_response(500));
  auto document = nlohmann::json::parse(*body, nullptr, false);
  auto section = section_revision(document);
  if (document.is_discarded() || !section) return std::unexpected(bare_response(500));
  if (settings::family_document_fingerprint(document) != family_revision) return std::unexpected(revision_conflict());
  return *section;
}

// A body that fails to read is answered before a stale revision: the page
// reads the body before it looks at If-Match, so `probe`, the request
// without that header, gets the body's refusal, or 428 for a body that
// reads, and never writes. `answer` is the layer's own answer for a
// readable body.
runtime::Awaitable<http::Response> unless_unreadable(std::shared_ptr<const http::Handler> inner,
                                                     http::Request probe, http::Response answer) {
  auto read = co_await (*inner)(std::move(probe));
  if (read.status == 428) co_return answer;
  co_return read;
}

runtime::Awaitable<http::Response> checked_replacement(std::shared_ptr<const http::Handler> inner,
                                                       http::Request request, std::uint64_t family_revision) {
  if (request.body.size() > kFamilyBodyLimit) co_return bare_response(413);
  for (int attempt = 0; attempt < kFamilyReplaceAttempts; ++attempt) {
    auto get = internal_request(request, "GET", headers_without(request.headers, kInternalGetDropped), {});
    auto current = co_await (*inner)(std::move(get));
    auto section = check_current(current, family_revision);
    if (!section && section.error().status == 412) {
      auto probe =
          internal_request(request, "PUT", headers_without(request.headers, kInternalPutDropped), request.body);
      co_return co_await unless_unreadable(inner, std::move(probe), std::move(section.error()));
    }
    if (!section) co_return std::move(section.error());
    auto headers = headers_without(request.headers, kInternalPutDropped);
    headers.add("If-Match", etag_value(*section));
    auto put = internal_request(request, "PUT", std::move(headers), request.body);
    auto replaced = co_await (*inner)(std::move(put));
    if (replaced.status == 412) continue;  // another page of the section changed since the GET
    const bool success = replaced.status >= 200 && replaced.status < 300;
    co_return success ? rewrite_family_revision(std::move(replaced)) : std::move(replaced);
  }
  co_return revision_conflict();
}

}  // namespace

bool is_family_revision_path(std::string_view path) {
  if (path.empty()) path = "/";
  return std::find(kFamilyPaths.begin(), kFamilyPaths.end(), path) != kFamilyPaths.end();
}

http::Response rewrite_family_revision(http::Response response) {
  auto body = read_response_body(response);
  if (!body) return bare_response(500);
  if (response.status == 200) {
    auto document = nlohmann::json::parse(*body, nullptr, false);
    if (!document.is_discarded() && section_revision(document)) {
      const std::uint64_t revision = settings::family_document_fingerprint(document);
      // The fingerprint reads the keys in byte order; the answer keeps the
      // page's own key order, `revision` in its place.
      auto written = nlohmann::ordered_json::parse(*body, nullptr, false);
      written["revision"] = revision;
      http::Response rewritten;
      rewritten.status = response.status;
      // The length is recomputed; an ETag names the revision the layer
      // accepts back in If-Match.
      rewritten.headers = headers_without(response.headers, kRewriteDropped);
      if (response.headers.get("ETag")) rewritten.headers.add("ETag", etag_value(revision));
      rewritten.body = written.dump();
      return rewritten;
    }
  }
  response.body = std::move(*body);
  return response;
}

http::Handler family_revision_layer(http::Handler inner) {
  auto shared = std::make_shared<const http::Handler>(std::move(inner));
  return [shared](http::Request request) -> runtime::Awaitable<http::Response> {
    // A copy in the coroutine's own frame: the handler lives while it runs.
    auto inner = shared;
    const bool wrapped =
        is_family_revision_path(request.path()) && (request.method == "GET" || request.method == "PUT");
    std::optional<std::uint64_t> family_revision;
    if (wrapped && request.method == "PUT") {
      family_revision = settings::parse_if_match_revision(request.headers.get("If-Match"));
    }
    http::Response answer;
    if (wrapped && request.method == "GET") {
      answer = rewrite_family_revision(co_await (*inner)(std::move(request)));
    } else if (family_revision) {
      answer = co_await checked_replacement(inner, std::move(request), *family_revision);
    } else {
      answer = co_await (*inner)(std::move(request));
    }
    co_return answer;
  };
}

}  // namespace brellix::admin
