// The redirect settings of the administration API: the switch and the
// meta-port list of the link settings row, shown as the document
// {"redirectEnabled", "redirectPorts"} whose revision is computed from its
// content, and the storage job behind their replacement.
// `store_redirect_settings` blocks: run it on the blocking pool. It checks
// the revision and saves inside one BEGIN IMMEDIATE on its own connection,
// so of two replacements sent with one revision exactly one is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "links/store/linked_servers.h"

namespace brellix::admin {

// {"redirectEnabled": bool, "redirectPorts": [ports]}.
nlohmann::json build_redirect_document(const settings::LinkSettings& settings);
std::uint64_t redirect_document_revision(const settings::LinkSettings& settings);

// First occurrences in order; none when a port is 0.
std::optional<std::vector<std::uint16_t>> normalize_redirect_ports(std::span<const std::uint16_t> ports);

struct RedirectSaved {
  settings::LinkSettings stored;
};
struct RedirectRevisionConflict {};
struct RedirectInvalidPorts {};
struct RedirectStorageError {
  links::LinkedServerError error;
};
using RedirectStoreAnswer =
    std::variant<RedirectSaved, RedirectRevisionConflict, RedirectInvalidPorts, RedirectStorageError>;

// Loads the row, compares the revision sent with the current document's,
// checks the ports and saves the switch and the ports, every other link
// setting as loaded; publishes the stored record after the commit.
RedirectStoreAnswer store_redirect_settings(const links::LinkedServerRepository& repository, bool redirect_enabled,
                                            std::span<const std::uint16_t> redirect_ports, std::uint64_t revision);

}  // namespace brellix::admin
