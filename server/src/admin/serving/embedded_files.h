// The administration web interface compiled into the program: the file
// table, the mapping of a request path to a file, the page shell or a miss,
// and the fallback handler that answers every request no route matched.
// Everything is read-only data; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "admin/http/message.h"

namespace brellix::admin {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/..."
  std::string_view body;
  std::string_view content_type;
};

// The generated table of every embedded file.
std::span<const EmbeddedFile> embedded_ui_files();

struct UiLookup {
  enum class Kind : std::uint8_t { Asset, InterfacePage, ApiMiss, NotFound };
  Kind kind = Kind::NotFound;
  const EmbeddedFile* file = nullptr;  // Asset and InterfacePage
  bool no_cache = false;               // the page shell
};

// The path without its query. Paths with a backslash, "//", "?", "#", an
// encoded dot, slash or backslash, or a "." or ".." segment are not found.
UiLookup serve_embedded_ui(std::string_view path);

// The router's fallback: a file or the page shell with their headers, else
// 404 {"error":"not_found"}; the same for every method. With
// `accept_encoding` (the request's Accept-Encoding) naming gzip, a script,
// style sheet or page goes gzip-compressed ("Content-Encoding: gzip"),
// compressed once for the life of the process; the font is sent as it is.
http::Response serve_ui_fallback(std::string_view path, std::string_view accept_encoding = {});

// Whether an Accept-Encoding value takes gzip: the token "gzip" (any case)
// without "q=0".
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace brellix::admin
