#include "protocol/leading_fields.h"

namespace brellix::protocol {

std::optional<std::string> text_before_field(std::string_view payload, const FieldList& fields, std::size_t index) {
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

}  // namespace brellix::protocol
