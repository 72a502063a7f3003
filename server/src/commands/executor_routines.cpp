#include "commands/executor_routines.h"

#include <set>

#include "encoding/cp932.h"
#include "protocol/qeb/capability.h"
#include "registry/session_key.h"
#include "support/unicode.h"

namespace brellix::commands {

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool name_keys_equal(const std::optional<std::string>& first, std::string_view second) {
  return first && registry::name_key(*first) == registry::name_key(second);
}

std::optional<std::string> decode_client_text(std::string_view bytes, bool raw_text) {
  if (raw_text) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      if (!support::next_code_point(bytes, offset)) return std::nullopt;
    }
    return std::string(bytes);
  }
  auto decoded = encoding::decode_cp932(bytes);
  if (!decoded) return std::nullopt;
  return std::string(std::move(*decoded));
}

std::optional<std::string> payload_field_text(std::string_view payload, const std::vector<protocol::FieldRange>& fields,
                                              bool raw_text, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  return decode_client_text(fields[index].in(payload), raw_text);
}

std::optional<std::string> text_before_field(std::string_view payload,
                                             const std::vector<protocol::FieldRange>& fields, std::size_t index) {
  if (index == fields.size()) return std::string(payload);
  if (index > fields.size()) return std::nullopt;
  const std::size_t start = fields[index].start;
  if (start == 0 || start > payload.size()) return std::nullopt;
  std::size_t p = start - 1;
  if (payload[p] == '"') {
    if (start == 1) return std::nullopt;
    p = start - 2;
  }
  if (payload[p] != ' ') return std::nullopt;
  return std::string(payload.substr(0, p));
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

}  // namespace brellix::commands
