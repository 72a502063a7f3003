// The link settings row of main.sqlite: `server_link_settings`
// id 1, read and written whole as a `LinkSettings` record, and published to
// the running server after every save through the repository's publisher.
// Blocking; run on the blocking pool. The row has no revision: between
// changes that do not overlap the last save wins. A read-modify-write that
// must not lose a concurrent change (the redirect job, the link-settings
// route, the legacy link variables) loads and saves on its own connection
// inside one BEGIN IMMEDIATE and publishes after the commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "links/store/linked_servers.h"

namespace brellix::links {

// Pieces split at Unicode white space; "+" or "-" alone, non-digits, values
// over 65535, 0 and repeats are skipped; first appearance order. Never fails.
std::vector<std::uint16_t> parse_meta_ports(std::string_view text);
// The ports in decimal joined by single spaces, unchanged (no de-duplication).
std::string format_meta_ports(const std::vector<std::uint16_t>& ports);

// Storage for a failed open or read (a missing row included), InvalidStored
// for a flag other than 0 or 1 or max_direct_links outside 0..2^32-1.
LinkedServerResult<LinkSettings> load_link_settings(const LinkedServerRepository& repo);
LinkedServerResult<LinkSettings> load_link_settings(persistence::Connection& connection);

// Writes the row; Storage for a failed statement (a meta-ports text over 512
// characters included), InvalidStored when no row changed. On success the
// record is published when the repository has a publisher.
LinkedServerResult<void> save_link_settings(const LinkedServerRepository& repo, LinkSettings settings);
// The same write on the caller's connection (inside the caller's
// transaction); publishes nothing: call `publish_link_settings` on the same
// connection after the commit.
LinkedServerResult<void> save_link_settings(persistence::Connection& connection, const LinkSettings& settings);
// Loads the row, lets `change` edit it and saves it, all inside one
// BEGIN IMMEDIATE on its own connection, then publishes after the commit:
// two changes of different fields made at once both survive. Answers the
// record as saved; the errors of the load and the save.
LinkedServerResult<LinkSettings> update_link_settings(const LinkedServerRepository& repo,
                                                      const std::function<void(LinkSettings&)>& change);
// Replaces the published record and wakes the subscribers; nothing without a
// publisher. What is sent is the row as stored when the publication runs,
// read on `connection` outside any transaction (`settings` only when it
// cannot be read), so publications that overtake one another still leave
// the record of the last commit.
void publish_link_settings(const LinkedServerRepository& repo, persistence::Connection& connection,
                           LinkSettings settings);

}  // namespace brellix::links
