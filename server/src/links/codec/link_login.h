// The link login exchange: the 8000 login an initiating server sends, the
// 8001 accept, the 8005 challenge and its 8006 proof (MD5 of the challenge
// text followed by the link password), and the local `LinkIdentity` these
// messages carry. Classification parses the 8000 to tell a link peer from a
// malformed first frame; the link acceptor and connector run the rest.
// Pure functions, safe on any thread; an identity is shared read-only and
// only its name cell changes, under the cell's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/codec/link_frames.h"
#include "protocol/frame.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::links {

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
std::optional<LinkLogin> parse_link_login(const protocol::Message& message,
                                          LinkTextMode mode = LinkTextMode::Cp932);

// A server name that can change at run time (the console name); readers
// take its current value under its read lock.
using SharedNameCell = runtime::PoisonableSharedMutex<std::string>;
std::shared_ptr<SharedNameCell> new_shared_name(std::string_view text);
// The current text; empty when the lock is poisoned.
std::string read_shared_name(SharedNameCell& cell);

// This server as its links announce it.
struct LinkIdentity {
  std::string version_text;   // "Brellix Server 1.1.6"
  std::string network_build;  // "19"
  std::shared_ptr<SharedNameCell> server_name;
  std::string auxiliary_text;
  std::int32_t route_id = 0;
};
inline constexpr std::string_view kLinkVersionText = "Brellix Server 1.1.6";
inline constexpr std::string_view kLinkNetworkBuild = "19";

// Nothing when a text is empty where it may not be, the build or the name
// holds a space, or a text fails the link text check.
std::optional<LinkIdentity> new_link_identity(std::string_view version_text,
                                              std::string_view network_build, std::int32_t route_id,
                                              std::shared_ptr<SharedNameCell> server_name,
                                              std::string_view auxiliary_text);

// The nine CP932 fields of 8000; the route-id field is the identity's and the
// caller's ids ascending without repeats. Nothing when a text has no CP932 form.
std::optional<protocol::Message> encode_link_login(std::string_view host_name, std::uint16_t port,
                                                   const LinkIdentity& identity,
                                                   std::span<const std::int32_t> route_ids,
                                                   bool network_build_19);

// 8001: version, route id, server name, auxiliary text, and "0" more for an
// initiator of build "18".
std::optional<protocol::Message> encode_link_accept(const LinkIdentity& identity, LinkTextMode mode,
                                                    std::string_view initiator_network_build);

// 8005 with the canonical decimal challenge; nothing for 65,535.
std::optional<protocol::Message> encode_link_challenge(std::uint16_t challenge);
// The challenge text of an 8005 whose payload is canonical decimal 0 to 65,534.
std::optional<std::string> read_link_challenge(const protocol::Message& message);

// 32 lower-case hex digits of MD5(challenge text || password). The joined
// buffer is wiped before it is released.
std::string compute_link_challenge_response(std::string_view challenge_text, std::string_view password);
// Whether `message` is an 8006 carrying exactly that proof; compared in
// constant time.
bool check_link_challenge_response(std::string_view challenge_text, std::string_view password,
                                   const protocol::Message& message);

}  // namespace brellix::links
