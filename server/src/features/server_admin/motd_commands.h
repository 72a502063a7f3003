// The message of the day, as a session asks for it and as a login shows it:
// the server's identity lines, then the stored text expanded for the
// session, with the network statistics gathered only when the text names
// one of their variables.
// Runs in the requesting session's command task; the statistics sources are
// called from any task and keep their own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"
#include "texts/motd.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Users, files and bytes of this server and of the linked network, the
// user limits and the number of other servers.
using ServerStatistics = texts::MotdStatistics;

// What the linked servers report, summed.
struct LinkedShareTotals {
  std::int32_t users = 0;
  std::int32_t files = 0;
  std::int32_t max_users = 0;
  std::int64_t bytes = 0;
};

struct ActivityFigures {
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
};

// Where the statistics and the activity figures come from
// (features/server_admin/statistics_sources.h).
class ServerStatisticsSources;

ServerStatistics gather_server_statistics_from(std::uint64_t users_local, std::optional<ShareTotals> local,
                                               std::optional<LinkedShareTotals> linked,
                                               std::optional<std::uint64_t> max_users,
                                               std::optional<std::uint64_t> servers);

runtime::Awaitable<ServerStatistics> gather_server_statistics(features::CommandRuntime runtime,
                                                              ServerStatisticsSources* sources);

struct MotdRecipient {
  registry::UserLevel level = 0;
  std::string nick;
  std::string client_info;
  std::uint8_t link_speed = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// One MOTD line (621) per kept line of the stored text; none without
// settings or with an empty text. Taken by reference: a login renders its
// MOTD on every accept, and a runtime copy is two dozen references.
// kept alive by: the caller (the login's run, the MOTD reply's own copy), which holds the runtime and awaits this call
runtime::Awaitable<registry::EncodedFrames> render_motd_with_statistics(const features::CommandRuntime& runtime,
                                                                        MotdRecipient recipient,
                                                                        std::string label,
                                                                        ServerStatisticsSources* sources);
// A runtime made for the call would be gone at the rendering's first
// suspension: the caller names one it keeps.
// kept alive by: nobody, which is why this form is deleted
runtime::Awaitable<registry::EncodedFrames> render_motd_with_statistics(features::CommandRuntime&&, MotdRecipient,
                                                                        std::string, ServerStatisticsSources*) = delete;

// Nothing for a session that switched MOTD notices off; the identity lines
// ("version: ...", "server: ...") and the expanded text otherwise.
runtime::Awaitable<registry::EncodedFrames> build_motd_reply(features::CommandRuntime runtime,
                                                             registry::SessionSnapshot session, std::string label,
                                                             ServerStatisticsSources* sources = nullptr);

}  // namespace brellix::features
