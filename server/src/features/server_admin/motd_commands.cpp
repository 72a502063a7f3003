#include "features/server_admin/motd_commands.h"

#include <limits>
#include <utility>

#include "features/command/query_commands.h"
#include "features/command/sender_check.h"
#include "features/command/server_identity.h"
#include "features/command/level_names.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

constexpr std::uint64_t kModeMotdOff = 0x1000000;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// 32-bit signed sum, 0 when negative.
std::uint64_t signed_sum32(std::uint64_t local, std::int32_t linked) {
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(local) + static_cast<std::uint32_t>(linked));
  return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
}

}  // namespace

ServerStatistics gather_server_statistics_from(std::uint64_t users_local, std::optional<ShareTotals> local,
                                               std::optional<LinkedShareTotals> linked,
                                               std::optional<std::uint64_t> max_users,
                                               std::optional<std::uint64_t> servers) {
  ServerStatistics s;
  s.users_local = users_local;
  if (local) {
    s.files_local = local->files;
    s.bytes_local = local->bytes;
  }
  const LinkedShareTotals others = linked.value_or(LinkedShareTotals{});
  s.users = signed_sum32(s.users_local, others.users);
  s.files = signed_sum32(s.files_local, others.files);
  const auto bytes = static_cast<std::int64_t>(s.bytes_local) + others.bytes;
  s.bytes = bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes);
  s.maxusers = max_users.value_or(kNoLimit);
  const std::uint64_t linked_max = others.max_users < 0 ? 0 : static_cast<std::uint64_t>(others.max_users);
  s.maxusers_total = s.maxusers > kNoLimit - linked_max ? kNoLimit : s.maxusers + linked_max;
  s.servers = servers.value_or(0);
  return s;
}

runtime::Awaitable<ServerStatistics> gather_server_statistics(features::CommandRuntime runtime,
                                                              ServerStatisticsSources* sources) {
  std::uint64_t users_local = 0;
  if (auto count = runtime.registry->count_online_users()) users_local = *count;
  if (!sources) co_return gather_server_statistics_from(users_local, std::nullopt, std::nullopt, std::nullopt, 0);
  auto local = co_await sources->read_local_share_totals();
  auto statistics = gather_server_statistics_from(users_local, local, sources->sum_linked_share_totals(),
                                                  sources->max_users(), sources->linked_server_count());
  sources->raise_peaks(statistics);
  co_return statistics;
}

namespace {

// The MOTD's lines for the recipient, with the statistics given (absent:
// every figure reads 0).
registry::EncodedFrames motd_lines(const features::CommandRuntime& runtime,
                                   const settings::OpenNapSessionSettings& session_settings,
                                   const MotdRecipient& recipient, const std::string& label,
                                   ServerStatisticsSources* sources, std::optional<ServerStatistics> statistics) {
  texts::MotdContext context;
  context.statistics = std::move(statistics);
  const std::string level_name = features::level_display_name(runtime, recipient.level);
  const std::string console = features::read_console_name(runtime);
  context.user = recipient.nick;
  // The display name the operator gave, or the server's own name without one.
  context.server = session_settings.display_name.empty() ? runtime.server_name : session_settings.display_name;
  context.level = level_name;
  context.levelnum = recipient.level;
  context.client = recipient.client_info;
  context.speed = recipient.link_speed;
  context.share_limits = {session_settings.min_share, session_settings.min_share_size, session_settings.max_share};
  context.console = console;
  if (sources) {
    const auto activity = sources->activity();
    context.connections = activity.connections;
    context.transfers = activity.transfers;
    context.searches = activity.searches;
    context.memory = sources->process_memory_bytes();
  }
  return texts::build_motd_lines(session_settings.motd, context, recipient.encoding, runtime.max_payload, label);
}

runtime::Awaitable<registry::EncodedFrames> motd_with_statistics(
    // kept alive by: the caller (the login's run, the MOTD reply's own copy), which holds the runtime and awaits this call
    const features::CommandRuntime& runtime, std::shared_ptr<const settings::OpenNapSessionSettings> session_settings,
    MotdRecipient recipient, std::string label, ServerStatisticsSources* sources) {
  auto gather = gather_server_statistics(runtime, sources);
  std::optional<ServerStatistics> statistics = co_await std::move(gather);
  co_return motd_lines(runtime, *session_settings, recipient, label, sources, std::move(statistics));
}

}  // namespace

// Not a coroutine for a MOTD without statistics, the usual one: its lines
// are made here, and only the gathering of statistics takes a frame.
// kept alive by: the caller (the login's run, the MOTD reply's own copy), which holds the runtime and awaits this call
runtime::Awaitable<registry::EncodedFrames> render_motd_with_statistics(const features::CommandRuntime& runtime,
                                                                        MotdRecipient recipient,
                                                                        std::string label,
                                                                        ServerStatisticsSources* sources) {
  if (!runtime.settings) return runtime::ready(registry::EncodedFrames{});
  auto session_settings = runtime.settings->session_settings();
  if (!session_settings || session_settings->motd.empty()) return runtime::ready(registry::EncodedFrames{});
  if (texts::motd_uses_statistics(session_settings->motd)) {
    return motd_with_statistics(runtime, std::move(session_settings), std::move(recipient), std::move(label), sources);
  }
  return runtime::ready(motd_lines(runtime, *session_settings, recipient, label, sources, std::nullopt));
}

runtime::Awaitable<registry::EncodedFrames> build_motd_reply(features::CommandRuntime runtime,
                                                             registry::SessionSnapshot session, std::string label,
                                                             ServerStatisticsSources* sources) {
  const auto& identity = session.identity();
  if ((identity.user_mode & kModeMotdOff) != 0) co_return registry::EncodedFrames{};
  auto frames =
      features::build_server_identity_frame(runtime.server_name, runtime.server_alias, identity.encoding,
                                           runtime.max_payload);
  if (!frames) {
    observability::write_event_line("BRELLIX_MOTD_DEGRADED {} error_id=version-server error={}", label,
                                    frames.error().text);
    co_return registry::EncodedFrames{};
  }
  registry::EncodedFrames reply;
  // The identity's type-3 acknowledgement belongs to the login, not here.
  for (auto& frame : *frames) {
    std::string_view cursor = frame.view();
    auto split = protocol::split_frame(cursor);
    if (split && split->message_type == 621) reply.push_back(std::move(frame));
  }
  MotdRecipient recipient{identity.level, identity.nick.str(), identity.client_info.str(), identity.link_speed,
                          identity.encoding};
  auto lines = co_await render_motd_with_statistics(runtime, std::move(recipient), std::move(label), sources);
  for (auto& line : lines) reply.push_back(std::move(line));
  co_return reply;
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

CommandResult run_motd_request(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (sender.poisoned) observability::write_event_line("BRELLIX_MOTD_DEGRADED error_id=session-lookup");
  if (!sender.live()) {
    co_return session_command::FrameList{};
  }
  // The operation appends this context to its own event lines.
  std::string label = "user=" + observability::bounded_client_text(sender.snapshot->identity().nick) +
                      " ip=" + sender.snapshot->peer_address.text();
  auto build = features::build_motd_reply(execution.runtime, std::move(*sender.snapshot), std::move(label),
                                          execution.services.commands.statistics.get());
  auto frames = co_await std::move(build);
  co_return std::move(frames);
}

}  // namespace brellix::features
