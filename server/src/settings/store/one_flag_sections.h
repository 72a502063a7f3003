// The three one-flag sections the settings snapshot carries: IPv6 listening
// (`network_ipv6`, {"listenIpv6"}), multi-login (`multi_login`, {"enabled"})
// and TLS on the OpenNap listener (`open_nap_tls`, {"enabled"}). An absent
// row or member gives the built-in value; an unreadable document gives it
// too, with its event line, and stays stored until the flag is next saved.
// Saves patch the stored object and upsert the row (revision 1 on insert,
// + 1 on update). Everything runs on the caller's connection inside the
// caller's transaction; no state of its own.
#pragma once

#include <string_view>

#include "persistence/main_database.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::settings {

persistence::PersistenceResult<bool> load_network_ipv6_setting(persistence::Connection& connection);
persistence::PersistenceResult<void> save_network_ipv6_setting(persistence::Connection& connection, bool value,
                                                               std::string_view actor);
persistence::PersistenceResult<bool> load_open_nap_tls_setting(persistence::Connection& connection);
persistence::PersistenceResult<void> save_open_nap_tls_setting(persistence::Connection& connection, bool value,
                                                               std::string_view actor);

// Fills listen_ipv6, multi_login_enabled and open_nap_tls_enabled.
persistence::PersistenceResult<OpenNapSettings> load_multi_login_settings(persistence::Connection& connection,
                                                                          OpenNapSettings settings);

// Writes each of the three flags whose value differs between `before` and
// `after`, in the order IPv6, multi-login, TLS.
persistence::PersistenceResult<void> save_multi_login_settings(persistence::Connection& connection,
                                                               const OpenNapSettings& before,
                                                               const OpenNapSettings& after,
                                                               std::string_view actor);

}  // namespace brellix::settings
