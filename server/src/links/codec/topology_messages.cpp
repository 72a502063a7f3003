#include "links/codec/topology_messages.h"

#include "links/codec/link_fields.h"
#include "links/codec/link_writers.h"
#include "protocol/link_payloads.h"
#include "protocol/scalars.h"

namespace brellix::links {

namespace {

std::optional<std::int32_t> route_id(std::string_view text) {
  auto value = protocol::parse_positive_decimal(text);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

std::optional<protocol::Message> encode_topology_entry(const TopologyEntry& entry, LinkTextMode mode) {
  LinkMessageWriter writer(mode);
  writer.push_text_field(entry.hostname);
  writer.push_u16_field(entry.port);
  writer.push_text_field(entry.first_text);
  writer.push_i32_field(entry.route_id);
  writer.push_text_field(entry.second_text);
  writer.push_i32_field(entry.parent_route_id);
  writer.push_u8_field(entry.entry_flag);
  writer.push_text_field(entry.third_text);
  return writer.finish(8011);
}

std::optional<protocol::Message> encode_server_alias(std::string_view server_name, std::string_view alias,
                                                     std::uint8_t flag, LinkTextMode mode) {
  LinkMessageWriter writer(mode);
  writer.push_text_field(server_name);
  writer.push_text_field(alias);
  writer.push_u8_field(flag);
  return writer.finish(8029);
}

std::optional<TopologyEntry> decode_topology_entry(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8011}, mode);
  if (!fields || fields->size() != 8) return std::nullopt;
  auto& f = *fields;
  TopologyEntry entry;
  entry.hostname = lower_ascii_text(f[0]);
  std::string_view port = f[1];
  if (port.starts_with('+')) port.remove_prefix(1);
  auto port_value = protocol::parse_decimal_u16(port);
  if (!port_value) return std::nullopt;
  entry.port = *port_value;
  entry.first_text = std::move(f[2]);
  auto route = route_id(f[3]);
  if (!route) return std::nullopt;
  entry.route_id = *route;
  entry.second_text = std::move(f[4]);
  auto parent = route_id(f[5]);
  if (!parent) return std::nullopt;
  entry.parent_route_id = *parent;
  if (f[6] != "0" && f[6] != "1") return std::nullopt;
  entry.entry_flag = f[6] == "1" ? 1 : 0;
  entry.third_text = std::move(f[7]);
  return entry;
}

std::optional<ServerAlias> decode_server_alias(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8029}, mode);
  if (!fields || fields->empty() || (*fields)[0].empty()) return std::nullopt;
  auto& f = *fields;
  ServerAlias alias;
  alias.alias = f.size() > 1 ? f[1] : f[0];
  alias.alias_flag = f.size() > 2 && f[2] == "1";
  alias.server_name = std::move(f[0]);
  return alias;
}

std::optional<ServerFigures> decode_server_figures(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {214}, mode);
  if (!fields || fields->size() < 4) return std::nullopt;
  ServerFigures figures;
  for (std::size_t i = 0; i < 4; ++i) figures.figures[i] = parse_link_integer((*fields)[i]);
  if (fields->size() > 4) {
    auto flag = parse_link_integer((*fields)[4]);
    if (flag == 0 || flag == 1) figures.flag = static_cast<std::uint8_t>(*flag);
  }
  return figures;
}

std::optional<LinkAccept> decode_link_accept(const protocol::Message& message, LinkTextMode mode) {
  auto fields = read_link_fields(message, {8001}, mode);
  if (!fields || fields->size() < 4) return std::nullopt;
  auto& f = *fields;
  auto route = route_id(f[1]);
  if (!route) return std::nullopt;
  return LinkAccept{std::move(f[0]), std::move(f[2]), std::move(f[3]), *route};
}

}  // namespace brellix::links
