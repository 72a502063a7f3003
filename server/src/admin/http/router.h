// The route table of the administration service: paths with `{name}`
// segments, one handler per (path, method), a per-route body limit, one
// fallback for every request that matches no path, and a 405 answer with an
// Allow header for a known path asked with a method it does not take. A GET
// route answers HEAD as well (the serve loop drops the body). Routers built
// by several modules are merged into one before serving.
// Built on one thread at start-up, then read-only: matching is safe from
// every connection task at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/http/message.h"

namespace brellix::admin::http {

// The body limit of every route that names none: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
// Routes whose body has no limit at all pass this.
inline constexpr std::size_t kNoBodyLimit = static_cast<std::size_t>(-1);
// Routes that read their body themselves, piece by piece as it arrives
// (Request::body_source), pass this; the serve loop reads none of it.
inline constexpr std::size_t kStreamedBody = static_cast<std::size_t>(-2);

// The handler that calls `Route(state, request)` with its own copy of
// `state`: how a route family hands its shared state to each handler.
template <auto Route, typename State>
Handler bind_state(State state) {
  return [state = std::move(state)](Request request) { return Route(state, std::move(request)); };
}

class Router {
 public:
  // `methods`: one or more of GET, HEAD, POST, PUT, DELETE separated by
  // blanks; a path given twice gains the new methods.
  Router& route(std::string_view pattern, std::string_view methods, Handler handler,
                std::size_t body_limit = kDefaultBodyLimit);
  Router& fallback(Handler handler);
  // Takes every route of `other` (and its fallback when this has none).
  Router& merge(Router other);

  struct Match {
    enum class Kind : std::uint8_t { Route, MethodNotAllowed, Fallback, NotFound };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;
    std::size_t body_limit = kDefaultBodyLimit;
    std::unordered_map<std::string, std::string> params;
    std::string allow;  // MethodNotAllowed: "GET, HEAD, POST"
  };
  Match match(std::string_view method, std::string_view path) const;

  // Runs the matched handler; 405 with Allow, or 404 without a fallback.
  runtime::Awaitable<Response> dispatch(Request request) const;

 private:
  struct Entry {
    std::string method;
    Handler handler;
    std::size_t body_limit = kDefaultBodyLimit;
  };
  struct Route {
    std::vector<std::string> segments;  // "{id}" for a parameter
    std::vector<Entry> entries;
  };
  static std::string pattern_of(const Route& route);
  // The tests' reader of the table as registered (tests/server/admin).
  friend struct RouterTable;
  std::vector<Route> routes_;
  std::optional<Handler> fallback_;
};

}  // namespace brellix::admin::http
