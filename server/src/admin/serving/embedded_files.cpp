#include "admin/serving/embedded_files.h"

#include <algorithm>
#include <string>

#include "admin/errors.h"

namespace brellix::admin {
namespace {

constexpr std::string_view kShellPath = "/index.html";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kImmutable = "public,max-age=31536000,immutable";
// The page may not be framed by another site: the password-less local
// administrator carries no cookie, so a framing page could trick clicks.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "frame-ancestors 'none'";

const EmbeddedFile* find_file(std::string_view path) {
  for (const auto& file : embedded_ui_files()) {
    if (file.path.size() == path.size() && file.path == path) return &file;
  }
  return nullptr;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

}  // namespace

UiLookup serve_embedded_ui(std::string_view path) {
  UiLookup miss;
  if (path.empty() || !path.starts_with('/')) return miss;
  if (path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('?') != std::string_view::npos || path.find('#') != std::string_view::npos) {
    return miss;
  }
  const std::string lower = lower_ascii(path);
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos) {
    return miss;
  }
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return miss;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path == "/api" || path.starts_with("/api/")) return UiLookup{UiLookup::Kind::ApiMiss, nullptr, false};
  const EmbeddedFile* shell = find_file(kShellPath);
  if (path == "/") return UiLookup{shell ? UiLookup::Kind::InterfacePage : UiLookup::Kind::NotFound, shell, true};
  if (const EmbeddedFile* file = find_file(path)) {
    return UiLookup{UiLookup::Kind::Asset, file, path == kShellPath};
  }
  if (path.starts_with("/admin/")) {
    const auto last = path.substr(path.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos && shell) {
      return UiLookup{UiLookup::Kind::InterfacePage, shell, true};
    }
  }
  return miss;
}

http::Response serve_ui_fallback(std::string_view path) {
  const UiLookup found = serve_embedded_ui(path);
  if (found.kind == UiLookup::Kind::ApiMiss || found.kind == UiLookup::Kind::NotFound) return not_found_response();
  http::Response response = http::text_response(200, std::string(found.file->content_type), std::string(found.file->body));
  response.headers.set("Cache-Control", std::string(found.no_cache ? kNoCache : kImmutable));
  response.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Frame-Options", "DENY");
  return response;
}

}  // namespace brellix::admin
