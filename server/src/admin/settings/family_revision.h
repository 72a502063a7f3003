// Per-family revisions of the settings pages that share a settings section:
// a layer around the administration routes that shows each such page's
// revision as the fingerprint of the page's own document, checks a
// replacement against that fingerprint itself and then replaces against
// the section's current revision, trying again (at most 5 times) when
// another page of the section changed in between. A body the page cannot
// read is answered as the page answers it, before a stale revision. The
// pages keep their section revision and their own If-Match rule; the
// layer's internal requests reach them directly and never pass the layer
// again.
// The layer holds no lock and no state besides the inner handler: its
// read-compare-write is optimistic and the inner routes' section check
// decides between racing writers. Safe from every connection at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "admin/http/message.h"

namespace brellix::admin {

// Request and response bodies the layer reads are read up to 4 MiB.
inline constexpr std::size_t kFamilyBodyLimit = 4'194'304;
inline constexpr int kFamilyReplaceAttempts = 5;

// Whether the request path (without its query) is one the layer serves.
bool is_family_revision_path(std::string_view path);

// `inner`: the routes themselves (the router's dispatch), used for the
// request and for the layer's internal GET and PUT.
http::Handler family_revision_layer(http::Handler inner);

// The response with its JSON "revision" replaced by the family revision:
// only a 200 whose body is a JSON object with a non-negative integer
// "revision"; any other response unchanged; 500 without a body when the
// body cannot be read within the limit.
http::Response rewrite_family_revision(http::Response response);

}  // namespace brellix::admin
