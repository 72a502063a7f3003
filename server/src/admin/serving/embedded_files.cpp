#include "admin/serving/embedded_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "admin/errors.h"
#include "support/compression.h"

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

bool compressible(const EmbeddedFile& file) {
  return file.content_type.starts_with("text/") || file.content_type.starts_with("application/javascript") ||
         file.content_type.starts_with("application/json");
}

// Each compressible file's gzip body, made on first use, in the order of the
// table; empty where the file is sent as it is. Built once under the static
// initialisation's own lock, then read-only.
const std::vector<std::string>& gzip_bodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const auto& file : embedded_ui_files()) {
      std::string packed;
      if (compressible(file)) {
        auto gz = support::gzip_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(file.body.data()), file.body.size()), 9);
        if (gz && gz->size() < file.body.size()) packed.assign(gz->begin(), gz->end());
      }
      out.push_back(std::move(packed));
    }
    return out;
  }();
  return bodies;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string token = lower_ascii(trim(item.substr(0, semicolon)));
    if (token != "gzip") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string params = lower_ascii(item.substr(semicolon + 1));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    const auto q = params.find("q=");
    if (q == std::string::npos) return true;
    std::string_view value = std::string_view(params).substr(q + 2);
    value = value.substr(0, value.find(';'));
    // "q=0" (or 0.0, 0.000) refuses it; any other weight takes it.
    return value.empty() || value.front() != '0' || value.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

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

http::Response serve_ui_fallback(std::string_view path, std::string_view accept_encoding) {
  const UiLookup found = serve_embedded_ui(path);
  if (found.kind == UiLookup::Kind::ApiMiss || found.kind == UiLookup::Kind::NotFound) return not_found_response();
  const auto files = embedded_ui_files();
  const auto index = static_cast<std::size_t>(found.file - files.data());
  const bool gzip = compressible(*found.file) && accepts_gzip(accept_encoding) && !gzip_bodies()[index].empty();
  http::Response response = http::text_response(200, std::string(found.file->content_type),
                                                gzip ? gzip_bodies()[index] : std::string(found.file->body));
  if (gzip) response.headers.set("Content-Encoding", "gzip");
  if (compressible(*found.file)) response.headers.set("Vary", "Accept-Encoding");
  response.headers.set("Cache-Control", std::string(found.no_cache ? kNoCache : kImmutable));
  response.headers.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Frame-Options", "DENY");
  return response;
}

}  // namespace brellix::admin
