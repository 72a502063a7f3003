#include "reachability/port_check.h"

#include <array>

#include "observability/event_line.h"
#include "settings/document_reader.h"

namespace brellix::reachability {
namespace {

struct PortCheckReply {
  std::string result;
  std::optional<std::string> ip;
  std::uint16_t port = 0;
  bool operator==(const PortCheckReply&) const = default;
};
constexpr std::array kPortCheckReplyFields{
    settings::field<&PortCheckReply::result>("result", settings::Presence::Required),
    settings::field<&PortCheckReply::ip>("ip"),
    settings::field<&PortCheckReply::port>("port", settings::Presence::Required),
};
const settings::DocumentShape kPortCheckReplyShape{"PortCheckReply", kPortCheckReplyFields, {},
                                                   settings::UnknownKeys::Skip};

}  // namespace

std::string_view port_check_word(PortCheckOutcome outcome) {
  switch (outcome) {
    case PortCheckOutcome::Reachable:
      return "reachable";
    case PortCheckOutcome::Closed:
      return "closed";
    case PortCheckOutcome::Timeout:
      return "timeout";
    case PortCheckOutcome::RateLimited:
      return "rate_limited";
    case PortCheckOutcome::NotChecked:
      return "not_checked";
    case PortCheckOutcome::ProbeFailed:
      break;
  }
  return "probe_failed";
}

PortCheckResult run_port_check(const ServiceTransport& transport, const ServiceRequest& request, std::uint16_t port) {
  auto reply = transport.send(request);
  if (!reply) return {};
  if (reply->status == 429) return {PortCheckOutcome::RateLimited, std::nullopt};
  if (reply->status != 200) {
    observability::write_event_line("BRELLIX_PORT_VERIFICATION_DEGRADED port={} status={}", port, reply->status);
    return {};
  }
  auto read = settings::read_document_from_text<PortCheckReply>(reply->body, kPortCheckReplyShape);
  if (!read) {
    observability::write_event_line("BRELLIX_PORT_VERIFICATION_DEGRADED port={} status=200 body=unreadable", port);
    return {};
  }
  if (read->port != port) return {};
  PortCheckResult result;
  result.reported_address = read->ip.value_or("");
  if (read->result == "open") {
    result.outcome = PortCheckOutcome::Reachable;
  } else if (read->result == "closed") {
    result.outcome = PortCheckOutcome::Closed;
  } else if (read->result == "timeout") {
    result.outcome = PortCheckOutcome::Timeout;
  }
  return result;
}

PortCheckOutcome check_port_over_ipv4(const ServiceTransport& transport, std::uint16_t port,
                                      DetectedExternalAddress& record) {
  const PortCheckResult result = run_port_check(transport, build_port_check_request(port), port);
  if (result.reported_address) {
    if (auto address = parse_public_ipv4(*result.reported_address)) record.adopt_service_address(*address, "port-check");
  }
  return result.outcome;
}

}  // namespace brellix::reachability
