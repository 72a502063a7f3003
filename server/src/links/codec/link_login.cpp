#include "links/codec/link_login.h"

#include <algorithm>
#include <charconv>

#include "links/codec/link_fields.h"
#include "links/codec/link_writers.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/passwords.h"
#include "protocol/fields.h"
#include "protocol/link_payloads.h"
#include "protocol/scalars.h"
#include "session_command/command_text.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::links {

namespace {

constexpr std::uint16_t kLinkLoginType = 8000;
constexpr std::size_t kLinkLoginFields = 9;

// Digits only, no leading zero, 1 to 2,147,483,647.
std::optional<std::int32_t> parse_route_id(std::string_view text) {
  auto value = protocol::parse_positive_decimal(text);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// An optional '+', then digits (leading zeros allowed), at most 65,535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return protocol::parse_decimal_u16(text);
}

bool has_space(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace

std::optional<LinkLogin> parse_link_login(const protocol::Message& message, LinkTextMode mode) {
  if (message.message_type != kLinkLoginType) return std::nullopt;
  auto decoded = decode_link_fields(mode, message.payload.view());
  if (!decoded || decoded->size() != kLinkLoginFields) return std::nullopt;
  std::vector<std::string>& fields = *decoded;

  LinkLogin login;
  auto port = parse_port(fields[1]);
  if (!port) return std::nullopt;
  login.port = *port;

  const std::string& host = fields[0];
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return std::nullopt;
  }
  login.host_name = lower_ascii_text(host);

  auto route_id = parse_route_id(fields[4]);
  if (!route_id) return std::nullopt;
  login.route_id = *route_id;

  for (std::string_view name : protocol::first_words(fields[7], fields[7].size())) {
    for (const auto& earlier : login.server_names) {
      if (session_command::names_equal_ignore_ascii_case(earlier, name)) return std::nullopt;
    }
    login.server_names.emplace_back(name);
  }
  bool listed = std::any_of(login.server_names.begin(), login.server_names.end(), [&](const std::string& name) {
    return session_command::names_equal_ignore_ascii_case(name, fields[5]);
  });
  if (!listed) return std::nullopt;

  for (std::string_view piece : protocol::first_words(fields[8], fields[8].size())) {
    auto id = parse_route_id(piece);
    if (!id) return std::nullopt;
    if (std::find(login.route_ids.begin(), login.route_ids.end(), *id) != login.route_ids.end()) return std::nullopt;
    login.route_ids.push_back(*id);
  }
  if (std::find(login.route_ids.begin(), login.route_ids.end(), login.route_id) == login.route_ids.end()) {
    return std::nullopt;
  }

  login.version_text = std::move(fields[2]);
  login.network_build = std::move(fields[3]);
  login.server_name = std::move(fields[5]);
  login.auxiliary_text = std::move(fields[6]);
  return login;
}

std::shared_ptr<SharedNameCell> new_shared_name(std::string_view text) {
  return std::make_shared<SharedNameCell>(std::string(text));
}

std::string read_shared_name(SharedNameCell& cell) {
  auto guard = cell.read();
  if (!guard) return {};
  return **guard;
}

std::optional<LinkIdentity> new_link_identity(std::string_view version_text,
                                              std::string_view network_build, std::int32_t route_id,
                                              std::shared_ptr<SharedNameCell> server_name,
                                              std::string_view auxiliary_text) {
  if (!server_name) return std::nullopt;
  const std::string name = read_shared_name(*server_name);
  if (version_text.empty() || network_build.empty() || has_space(network_build) || name.empty() ||
      has_space(name)) {
    return std::nullopt;
  }
  for (std::string_view text : {version_text, network_build, std::string_view(name), auxiliary_text}) {
    if (check_link_name_text(text) != LinkNameCheck::Acceptable) return std::nullopt;
  }
  return LinkIdentity{std::string(version_text), std::string(network_build), std::move(server_name),
                      std::string(auxiliary_text), route_id};
}

std::optional<protocol::Message> encode_link_login(std::string_view host_name, std::uint16_t port,
                                                   const LinkIdentity& identity,
                                                   std::span<const std::int32_t> route_ids,
                                                   bool network_build_19) {
  std::vector<std::int32_t> ids(route_ids.begin(), route_ids.end());
  ids.push_back(identity.route_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string joined;
  for (std::int32_t id : ids) {
    if (!joined.empty()) joined.push_back(' ');
    joined += std::to_string(id);
  }
  const std::string name = read_shared_name(*identity.server_name);
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_text_field(host_name);
  writer.push_u16_field(port);
  writer.push_text_field(identity.version_text);
  writer.push_text_field(network_build_19 ? "19" : "18");
  writer.push_i32_field(identity.route_id);
  writer.push_text_field(name);
  writer.push_text_field(identity.auxiliary_text);
  writer.push_text_field(name);
  writer.push_text_field(joined);
  return writer.finish(kLinkLoginType);
}

std::optional<protocol::Message> encode_link_accept(const LinkIdentity& identity, LinkTextMode mode,
                                                    std::string_view initiator_network_build) {
  LinkMessageWriter writer(mode);
  writer.push_text_field(identity.version_text);
  writer.push_i32_field(identity.route_id);
  writer.push_text_field(read_shared_name(*identity.server_name));
  writer.push_text_field(identity.auxiliary_text);
  if (initiator_network_build == "18") writer.push_number_field(0);
  return writer.finish(8001);
}

std::optional<protocol::Message> encode_link_challenge(std::uint16_t challenge) {
  if (challenge == 65535) return std::nullopt;
  return protocol::Message{8005, protocol::SharedBytes::copy_of(std::to_string(challenge))};
}

std::optional<std::string> read_link_challenge(const protocol::Message& message) {
  if (message.message_type != 8005) return std::nullopt;
  const std::string_view payload = message.payload.view();
  if (!decode_link_field(LinkTextMode::Utf8, payload) || payload.empty() || payload == "+" || payload == "-") {
    return std::nullopt;
  }
  auto value = parse_port(payload);
  if (!value || *value == 65535 || std::to_string(*value) != payload) return std::nullopt;
  return std::string(payload);
}

std::string compute_link_challenge_response(std::string_view challenge_text, std::string_view password) {
  std::string joined;
  joined.reserve(challenge_text.size() + password.size());
  joined.append(challenge_text);
  joined.append(password);
  const auto digest = support::md5(std::string_view(joined));
  persistence::wipe_secret(joined);
  return support::hex_encode(digest);
}

bool check_link_challenge_response(std::string_view challenge_text, std::string_view password,
                                   const protocol::Message& message) {
  if (message.message_type != 8006) return false;
  std::string expected = compute_link_challenge_response(challenge_text, password);
  const bool equal = support::constant_time_equal(support::as_bytes(expected), message.payload.span());
  persistence::wipe_secret(expected);
  return equal;
}

}  // namespace brellix::links
