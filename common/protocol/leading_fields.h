// The leading fields of a payload: the text before one of its fields, which
// the link extension dialect keeps when it passes a message on without its
// later fields. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/fields.h"

namespace brellix::protocol {

// The payload before field `index`, cut at the space that separates it (one
// byte earlier when the field is quoted): the whole payload when `index` is
// the number of fields; nothing past the fields, for a field at offset 0, or
// when no space precedes the field (or its opening quote).
std::optional<std::string> text_before_field(std::string_view payload, const FieldList& fields, std::size_t index);

}  // namespace brellix::protocol
