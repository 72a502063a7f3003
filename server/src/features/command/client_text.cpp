#include "features/command/client_text.h"

#include <set>

#include "protocol/qeb/capability.h"
#include "protocol/text_payload.h"

namespace brellix::features {

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_client_text(std::string_view bytes, protocol::Encoding encoding) {
  return protocol::decode_text(bytes, encoding);
}

std::optional<std::string> payload_field_text(std::string_view payload, const std::vector<protocol::FieldRange>& fields,
                                              protocol::Encoding encoding, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  return decode_client_text(fields[index].in(payload), encoding);
}

ServerCensus census_cluster_servers(const std::vector<LinkedServerRecord>& records, std::string_view product) {
  ServerCensus census;
  std::set<std::string> seen;
  const std::string prefix = std::string(product) + " ";
  for (const auto& record : records) {
    if (!seen.insert(ascii_lowered(record.name)).second) continue;
    if (protocol::qeb::is_valid_server_name(record.name)) census.valid_names.push_back(record.name);
    if (!record.software.starts_with(prefix)) census.other_software.push_back(record.name);
  }
  return census;
}

}  // namespace brellix::features
