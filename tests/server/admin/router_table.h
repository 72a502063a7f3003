// The route table of a built router as registered, for tests that check
// every route (the hostile-administration test walks every GET route):
// each path pattern ("/api/v1/admin/users/{id}/points") with its methods.
#pragma once

#include <string>
#include <vector>

#include "admin/http/router.h"

namespace brellix::admin::http {

struct RouterTable {
  struct Listing {
    std::string pattern;
    std::vector<std::string> methods;
  };
  static std::vector<Listing> of(const Router& router) {
    std::vector<Listing> listings;
    for (const auto& route : router.routes_) {
      Listing listing{Router::pattern_of(route), {}};
      for (const auto& entry : route.entries) listing.methods.push_back(entry.method);
      listings.push_back(std::move(listing));
    }
    return listings;
  }
};

}  // namespace brellix::admin::http
