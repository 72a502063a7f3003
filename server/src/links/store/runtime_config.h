// The link runtime's view of the stored links: every enabled
// linked server with its clear passwords and the link settings, loaded in
// one pass, the lookup of one stored row by its endpoint, and the password
// source the link acceptor holds (`LinkPasswordSource`), which reads the
// table afresh.
// Blocking; run on the blocking pool. A configuration is a snapshot: later
// changes to the table do not reach it. Its password maps are immutable and
// shared; their clear bytes are wiped when the last holder lets go.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "links/store/linked_servers.h"

namespace brellix::links {

// (host, port): the key of the maps below.
using HostPortKey = std::pair<std::string, std::uint16_t>;

struct LinkPasswords {
  std::map<HostPortKey, WipedBytes> link_passwords;
  std::map<HostPortKey, WipedBytes> remote_passwords;
};

struct LinkEndpoint {
  std::string key;
  std::string hostname;
  std::uint16_t port = 0;
  bool redirect_target = true;
  AuthMode auth_mode = AuthMode::Password;
  CompressionMode compression_mode = CompressionMode::Auto;
  bool operator==(const LinkEndpoint&) const = default;
};

struct LinkRuntimeConfig {
  std::vector<std::string> keys;
  std::vector<LinkTarget> targets;
  LinkSettings settings;
  std::shared_ptr<const LinkPasswords> passwords;
  // (ASCII-lower-cased hostname, port) -> endpoint.
  std::map<HostPortKey, LinkEndpoint> endpoints;
};

// Every enabled row ordered by hostname (ASCII case ignored) and port, with
// both passwords decrypted, and the link settings. The first row that fails
// its checks or does not decrypt fails the whole load with InvalidStored (no
// partial configuration); Storage for the cipher, the database and the reads.
LinkedServerResult<LinkRuntimeConfig> load_link_runtime_config(const LinkedServerRepository& repo);

// The stored row of exactly (hostname, port), the hostname compared
// ignoring ASCII case at the same length; a disabled row counts too. None
// when there is no such row or the store fails.
std::optional<LinkEndpoint> find_link_target(const LinkedServerRepository& repo, std::string_view hostname,
                                             std::uint16_t port);

std::optional<WipedBytes> link_password(const LinkedServerRepository& repo, std::string_view hostname,
                                        std::uint16_t port);
std::optional<WipedBytes> remote_link_password(const LinkedServerRepository& repo, std::string_view hostname,
                                               std::uint16_t port);

// The link runtime's password lookups. Implementations are safe from any thread.
class LinkPasswordSource {
 public:
  virtual ~LinkPasswordSource() = default;
  virtual std::optional<WipedBytes> link_password(std::string_view hostname, std::uint16_t port) const = 0;
  virtual std::optional<WipedBytes> remote_link_password(std::string_view hostname, std::uint16_t port) const = 0;
};

// Over a copy of the repository, released with the object.
std::shared_ptr<LinkPasswordSource> make_link_password_source(LinkedServerRepository repo);

}  // namespace brellix::links
