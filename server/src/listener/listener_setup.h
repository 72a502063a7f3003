// The listener context serve builds once from the loaded settings: the
// permit pool from maxSessions, the login timeout cell, the frame limits and
// session values from maxPayload, the keepalive settings, the TLS switch
// cell and the handler-slot count from the processors available. Serve then
// fills in the service handles (executor, share runtime, login settings,
// TLS source, link and guild hand-offs) and connects the settings links.
#pragma once

#include <cstddef>
#include <expected>

#include "listener/listener.h"
#include "listener/permit_pool.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::listener {

std::expected<ListenerContext, PermitPoolTooLarge> make_listener_context(const settings::OpenNapSettings& settings,
                                                                         runtime::Clock& clock,
                                                                         std::size_t processors);

}  // namespace brellix::listener
