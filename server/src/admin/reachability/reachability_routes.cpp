#include "admin/reachability/reachability_routes.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/errors.h"
#include "admin/settings/settings_page_values.h"
#include "settings/json_text.h"
#include "settings/store/snapshot_load.h"
#include "reachability/port_verification.h"
#include "upnp/mapping.h"

namespace brellix::admin {
namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using settings::JsonTextWriter;
using State = std::shared_ptr<const ReachabilityRouteParts>;

constexpr std::array<FieldSpec, 1> kPortVerificationFields{{
    {"ports", FieldKind::List, Presence::Defaulted, {}, &append_element<std::uint16_t, read_u16_element>},
}};

void text_or_null(JsonTextWriter& writer, std::string_view key, const std::optional<std::string>& value) {
  writer.key(key);
  if (value) {
    writer.string_value(*value);
  } else {
    writer.null_value();
  }
}

std::optional<std::string> ipv4_text(std::uint32_t address) {
  if (address == 0) return std::nullopt;
  return reachability::format_ipv4(address);
}

runtime::Awaitable<http::Response> get_update_notice(State state, http::Request) {
  const auto notice = state->notice->read();
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("update");
  if (!notice) {
    writer.null_value();
  } else {
    writer.begin_object();
    writer.key("version");
    writer.string_value(notice->version);
    writer.key("released");
    writer.string_value(notice->released);
    writer.key("url");
    writer.string_value(notice->url);
    writer.key("sha256");
    writer.string_value(notice->sha256);
    writer.key("notes");
    writer.string_value(notice->notes);
    writer.end_object();
  }
  writer.end_object();
  co_return json_response(200, writer.take());
}

std::string_view source_word(reachability::AddressSource source) {
  return source == reachability::AddressSource::Service ? "pellar" : "upnp";
}

std::string_view lookup_word(std::uint8_t outcome) {
  return outcome == 1 ? "succeeded" : outcome == 2 ? "failed" : "not_yet";
}

std::string_view external_ipv6_word(reachability::ExternalIpv6::Kind kind) {
  switch (kind) {
    case reachability::ExternalIpv6::Kind::Observed:
      return "observed";
    case reachability::ExternalIpv6::Kind::Unreachable:
      return "unreachable";
    case reachability::ExternalIpv6::Kind::Unknown:
      break;
  }
  return "unknown";
}

runtime::Awaitable<http::Response> get_external_address(State state, http::Request) {
  const auto record = state->external->snapshot();
  JsonTextWriter writer;
  writer.begin_object();
  text_or_null(writer, "address", ipv4_text(record.address));
  writer.key("source");
  if (record.source == reachability::AddressSource::None) {
    writer.null_value();
  } else {
    writer.string_value(source_word(record.source));
  }
  writer.key("lookup");
  writer.string_value(lookup_word(record.lookup_outcome));
  text_or_null(writer, "upnpAddress", ipv4_text(record.upnp_address));
  writer.key("ipv6");
  writer.begin_object();
  const auto local = state->ipv6->local();
  writer.key("state");
  if (local) {
    writer.string_value(reachability::local_state_text(local->kind));
  } else {
    writer.null_value();
  }
  std::optional<std::string> local_address;
  if (local && local->kind == reachability::LocalIpv6State::Kind::Available) {
    local_address = reachability::format_ipv6(local->address);
  }
  text_or_null(writer, "address", local_address);
  const auto external = state->ipv6->external();
  writer.key("external");
  writer.string_value(external_ipv6_word(external.kind));
  std::optional<std::string> observed;
  if (external.kind == reachability::ExternalIpv6::Kind::Observed) observed = reachability::format_ipv6(external.address);
  text_or_null(writer, "externalAddress", observed);
  writer.end_object();
  writer.end_object();
  co_return json_response(200, writer.take());
}

runtime::Awaitable<http::Response> get_server_name_check(State state, http::Request) {
  auto check = co_await reachability::run_server_name_check(state->name_check);
  if (!check) co_return error_response(503, "server_name_check_unavailable");
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("host");
  writer.string_value(check->ipv4.host);
  writer.key("ipv4");
  writer.begin_object();
  writer.key("verdict");
  writer.string_value(reachability::verdict_word(check->ipv4.verdict));
  writer.key("resolved");
  writer.begin_array();
  for (const auto address : check->ipv4.resolved) writer.string_value(reachability::format_ipv4(address));
  writer.end_array();
  text_or_null(writer, "external",
               check->ipv4.external ? std::optional(reachability::format_ipv4(*check->ipv4.external)) : std::nullopt);
  writer.end_object();
  writer.key("ipv6");
  if (!check->ipv6) {
    writer.null_value();
  } else {
    writer.begin_object();
    writer.key("verdict");
    writer.string_value(reachability::verdict_word(check->ipv6->verdict));
    writer.key("resolved");
    writer.begin_array();
    for (const auto& address : check->ipv6->resolved) writer.string_value(reachability::format_ipv6(address));
    writer.end_array();
    text_or_null(writer, "address",
                 check->ipv6->local ? std::optional(reachability::format_ipv6(*check->ipv6->local)) : std::nullopt);
    writer.end_object();
  }
  writer.end_object();
  co_return json_response(200, writer.take());
}

runtime::Awaitable<http::Response> run_upnp(State state, http::Request) {
  auto job = [state]() -> std::optional<std::vector<upnp::VerifiedMapping>> {
    auto loaded = settings::load_settings_snapshot(state->database);
    if (!loaded) return std::nullopt;
    std::vector<std::uint16_t> ports;
    for (const auto& endpoint : loaded->settings.endpoints) ports.push_back(endpoint.port);
    return upnp::map_ports_and_verify(*state->upnp, ports, state->link, *state->external);
  };
  auto ran = co_await runtime::run_blocking(state->pool, std::move(job));
  if (!ran || !*ran) co_return error_response(503, "upnp_settings_unavailable");
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("results");
  writer.begin_array();
  for (const auto& view : upnp::upnp_port_views(**ran)) {
    writer.begin_object();
    writer.key("port");
    writer.unsigned_value(view.port);
    writer.key("outcome");
    writer.string_value(view.outcome);
    text_or_null(writer, "address", view.address);
    writer.key("reachability");
    writer.string_value(view.reachability);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  co_return json_response(200, writer.take());
}

runtime::Awaitable<http::Response> post_port_verification(State state, http::Request request) {
  auto document = documents::read_json_document(request.headers, request.body, kPortVerificationRequest);
  if (!document) co_return document.error().answer();
  auto job = [state, ports = list_field<std::uint16_t>(*document, 0)] {
    return reachability::verify_ports(state->link, *state->external, ports);
  };
  auto verified = co_await runtime::run_blocking(state->pool, std::move(job));
  if (!verified) co_return error_response(503, "port_verification_unavailable");
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("service");
  writer.string_value(state->link_offline ? "offline" : "pellar");
  writer.key("results");
  writer.begin_array();
  for (const auto& result : *verified) {
    writer.begin_object();
    writer.key("port");
    writer.unsigned_value(result.port);
    writer.key("result");
    writer.string_value(reachability::port_check_word(result.outcome));
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  co_return json_response(200, writer.take());
}

}  // namespace

const documents::DocumentSpec kPortVerificationRequest{"PortVerificationRequest", kPortVerificationFields, true};

http::Router reachability_routes(ReachabilityRouteParts parts) {
  auto state = std::make_shared<const ReachabilityRouteParts>(std::move(parts));
  http::Router router;
  router.route("/api/v1/admin/update-notice", "GET", http::bind_state<get_update_notice>(state));
  router.route("/api/v1/admin/external-address", "GET", http::bind_state<get_external_address>(state));
  router.route("/api/v1/admin/server-name-check", "GET", http::bind_state<get_server_name_check>(state));
  router.route("/api/v1/admin/settings/upnp/run", "POST", http::bind_state<run_upnp>(state));
  router.route("/api/v1/admin/port-verification", "POST", http::bind_state<post_port_verification>(state));
  return router;
}

}  // namespace brellix::admin
