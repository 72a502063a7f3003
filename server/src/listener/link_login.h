// The link login (type 8000) as an accepting server reads it: nine CP932
// fields naming the initiating server, its port, dialect, route id and the
// servers and route ids behind it. Classification parses it to tell a link
// peer from a malformed first frame; the link acceptor takes the result.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace brellix::listener {

struct LinkLogin {
  std::string host_name;  // ASCII letters lower-cased
  std::string version_text;
  std::string network_build;
  std::string server_name;
  std::string auxiliary_text;
  std::vector<std::string> server_names;
  std::vector<std::int32_t> route_ids;
  std::int32_t route_id = 0;
  std::uint16_t port = 0;
  friend bool operator==(const LinkLogin&, const LinkLogin&) = default;
};

// Nothing for any type but 8000 and for any field that breaks its rule.
std::optional<LinkLogin> parse_link_login(const protocol::Message& message);

}  // namespace brellix::listener
