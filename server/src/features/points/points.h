// Points commands: the login top-up with its balance notice, the whois
// suffix, the channel command ">point" (help, own balance, transfer), the
// transfer itself (also behind ChanServ's "point") and the charge or reward
// after a finished download or upload. Every text is rendered in the
// server's protocol language and encoded for the session it goes to.
// Each operation runs in one command task; balances live only in the main
// database, whose immediate transactions order concurrent transfers.
// The header other features include, with the point share block beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "persistence/accounts/registered_accounts.h"
#include "protocol/shared_bytes.h"
#include "registry/terminal.h"
#include "runtime/select.h"
#include "settings/point_documents.h"
#include "protocol/text_payload.h"
#include "features/points/point_share_block.h"

namespace brellix::features {

// The `points` section; nothing when the runtime has no main database or the
// read fails ("BRELLIX_POINTS_DEGRADED error_id=settings-read").
// kept alive by: the calling command, which holds the runtime and awaits this call
runtime::Awaitable<std::optional<settings::PointSettings>> load_points_settings(const features::CommandRuntime& runtime);

// The balance of the registered account of that name; nothing when there is
// no database, no such account, no point row, or a read failed.
runtime::Awaitable<std::optional<std::int64_t>> read_account_point_balance(features::CommandRuntime runtime,
                                                                           std::string_view name);

// The reply text of a transfer, or nothing for no reply. Does not look at
// `enabled`: its callers decide that. `remote` reaches a receiver behind a
// link (none: such a receiver gets no notice lines).
runtime::Awaitable<std::optional<std::string>> transfer_points(features::CommandRuntime runtime,
                                                               registry::SessionSnapshot sender,
                                                               settings::PointSettings settings,
                                                               std::string target, std::optional<std::string> amount,
                                                               std::optional<std::string> reason,
                                                               RemoteUserDelivery* remote = nullptr);

// ">point ..." typed in `channel` (its stored name): the frames for the
// commanding session only, each a channel message (403) from "Server" there.
runtime::Awaitable<registry::EncodedFrames> run_point_command(features::CommandRuntime runtime,
                                                              registry::SessionSnapshot sender,
                                                              std::string channel, protocol::SharedBytes text,
                                                              protocol::Encoding encoding, RemoteUserDelivery* remote = nullptr);

// At the login of a registered user: raises the balance to the initial grant
// (enabled or not) and, with points enabled, the balance notice as one error frame (404).
runtime::Awaitable<std::optional<protocol::SharedBytes>> apply_login_point_floor(features::CommandRuntime runtime,
                                                                                registry::SessionKey key,
                                                                                persistence::Blob user_id);

// The text a whois reply appends after the target's line; empty for none.
runtime::Awaitable<std::string> render_whois_point_suffix(features::CommandRuntime runtime, std::string name);

// A download complete (219) charges the requester, an upload complete (221)
// rewards the sharer; other types do nothing.
runtime::Awaitable<void> apply_transfer_completion_points(features::CommandRuntime runtime,
                                                          std::uint16_t message_type, registry::SessionKey key);

}  // namespace brellix::features
