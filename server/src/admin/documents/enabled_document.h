// The body of the administration HTTPS switch: {"enabled": boolean}.
// A constant table; safe from any thread.
#pragma once

#include "admin/documents/reader.h"

namespace brellix::admin::documents {

extern const DocumentSpec kEnabledDocument;

}  // namespace brellix::admin::documents
