#include "admin/http/router.h"

#include <algorithm>
#include <array>

namespace brellix::admin::http {
namespace {

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

constexpr std::array<std::string_view, 5> kMethodOrder{"GET", "HEAD", "POST", "PUT", "DELETE"};

}  // namespace

Router& Router::route(std::string_view pattern, std::string_view methods, Handler handler, std::size_t body_limit) {
  auto segments = split_segments(pattern);
  auto found = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.segments == segments; });
  if (found == routes_.end()) {
    routes_.push_back(Route{std::move(segments), {}});
    found = routes_.end() - 1;
  }
  while (!methods.empty()) {
    const auto blank = methods.find(' ');
    const auto method = methods.substr(0, blank);
    if (!method.empty()) {
      std::erase_if(found->entries, [method](const Entry& entry) { return entry.method == method; });
      found->entries.push_back(Entry{std::string(method), handler, body_limit});
    }
    if (blank == std::string_view::npos) break;
    methods.remove_prefix(blank + 1);
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

std::string Router::pattern_of(const Route& route) {
  std::string pattern;
  for (const auto& segment : route.segments) pattern += "/" + segment;
  return pattern;
}

Router& Router::merge(Router other) {
  for (auto& route : other.routes_) {
    const std::string pattern = pattern_of(route);
    for (auto& entry : route.entries) this->route(pattern, entry.method, std::move(entry.handler), entry.body_limit);
  }
  if (!fallback_ && other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  // Only a path that begins with "/" names a route: the layers in front of
  // the router decide by the path as it is, so a target such as
  // "api/v1/..." must not reach the route that "/api/v1/..." names.
  const auto segments = path.starts_with('/') ? split_segments(path) : std::vector<std::string>{};
  for (const auto& route : routes_) {
    if (segments.empty()) break;
    if (route.segments.size() != segments.size()) continue;
    std::unordered_map<std::string, std::string> params;
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      if (is_parameter(route.segments[i])) {
        if (segments[i].empty()) same = false;
        else params[route.segments[i].substr(1, route.segments[i].size() - 2)] = segments[i];
      } else {
        same = route.segments[i] == segments[i];
      }
    }
    if (!same) continue;
    auto entry = std::find_if(route.entries.begin(), route.entries.end(),
                              [method](const Entry& e) { return e.method == method; });
    if (entry == route.entries.end() && method == "HEAD") {
      entry = std::find_if(route.entries.begin(), route.entries.end(),
                           [](const Entry& e) { return e.method == "GET"; });
    }
    if (entry != route.entries.end()) {
      result.kind = Match::Kind::Route;
      result.handler = &entry->handler;
      result.body_limit = entry->body_limit;
      result.params = std::move(params);
      return result;
    }
    result.kind = Match::Kind::MethodNotAllowed;
    result.allow.clear();
    for (auto name : kMethodOrder) {
      const bool listed = std::any_of(route.entries.begin(), route.entries.end(), [&](const Entry& e) {
        return e.method == name || (name == "HEAD" && e.method == "GET");
      });
      if (!listed) continue;
      if (!result.allow.empty()) result.allow += ", ";
      result.allow += name;
    }
    return result;
  }
  if (fallback_) {
    result.kind = Match::Kind::Fallback;
    result.handler = &*fallback_;
  }
  return result;
}

runtime::Awaitable<Response> Router::dispatch(Request request) const {
  Match found = match(request.method, request.path());
  Response response;
  if (found.kind == Match::Kind::MethodNotAllowed) {
    response.status = 405;
    response.headers.set("Allow", found.allow);
  } else if (found.kind == Match::Kind::NotFound) {
    response.status = 404;
  } else {
    request.params = std::move(found.params);
    // Named first: GCC 12 destroys twice a by-value argument built inside a co_await.
    auto answer = (*found.handler)(std::move(request));
    response = co_await std::move(answer);
  }
  co_return response;
}

}  // namespace brellix::admin::http
