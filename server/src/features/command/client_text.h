// Client text helpers kept with the executor that other parts of the server
// call: client bytes as text in the session's encoding (the operator console
// channel), one payload field as such text (the console channel and the
// relayed link traffic), and the census of the linked servers' names and
// software (guild peering).
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fields.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Strict UTF-8 with the raw-text flag, strict CP932 without; none for bytes
// that are not valid in that encoding. Nothing is replaced.
std::optional<std::string> decode_client_text(std::string_view bytes, protocol::Encoding encoding);

// Field `index` (below the number of fields) decoded as above.
std::optional<std::string> payload_field_text(std::string_view payload, const std::vector<protocol::FieldRange>& fields,
                                              protocol::Encoding encoding, std::size_t index);

struct LinkedServerRecord {
  std::string name;
  std::string software;
};

struct ServerCensus {
  std::vector<std::string> valid_names;
  std::vector<std::string> other_software;
};

// In the given order, each name once (ASCII case ignored): the names that
// are valid server names, and the servers whose software text does not
// begin with `product` followed by one blank.
ServerCensus census_cluster_servers(const std::vector<LinkedServerRecord>& records, std::string_view product);

}  // namespace brellix::features
