// Link topology and server messages: 8011 (one server of the network with
// its route ids), 8029 (a server's alias), 214 (a server's figures) and the
// reader of 8001 (the accepting server's identity). Used by the link
// synchronisation and the link session. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/codec/link_frames.h"
#include "protocol/frame.h"

namespace brellix::links {

struct TopologyEntry {
  std::string hostname;
  std::string alias;
  std::string first_text;
  std::string second_text;
  std::string third_text;
  std::int32_t route_id = 1;
  std::int32_t parent_route_id = 1;
  std::uint16_t port = 0;
  std::uint8_t entry_flag = 0;
  std::uint8_t alias_flag = 0;
  friend bool operator==(const TopologyEntry&, const TopologyEntry&) = default;
};

std::optional<protocol::Message> encode_topology_entry(const TopologyEntry& entry, LinkTextMode mode);
std::optional<protocol::Message> encode_server_alias(std::string_view server_name, std::string_view alias,
                                                     std::uint8_t flag, LinkTextMode mode);

// Exactly 8 fields; the port, both route ids and the flag refuse the entry
// when bad. The host name comes back with ASCII letters lower-cased.
std::optional<TopologyEntry> decode_topology_entry(const protocol::Message& message, LinkTextMode mode);

struct ServerAlias {
  std::string server_name;
  std::string alias;  // a copy of the name when the message has one field
  bool alias_flag = false;
};
std::optional<ServerAlias> decode_server_alias(const protocol::Message& message, LinkTextMode mode);

struct ServerFigures {
  std::array<std::optional<std::int64_t>, 4> figures;
  std::uint8_t flag = 2;  // 0, 1, or 2 for none
};
std::optional<ServerFigures> decode_server_figures(const protocol::Message& message, LinkTextMode mode);

struct LinkAccept {
  std::string version_text;
  std::string server_name;
  std::string auxiliary_text;
  std::int32_t route_id = 1;
};
std::optional<LinkAccept> decode_link_accept(const protocol::Message& message, LinkTextMode mode);

}  // namespace brellix::links
