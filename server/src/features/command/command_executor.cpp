#include "features/command/command_executor.h"

#include <array>
#include <mutex>
#include <utility>

#include "features/channels/channel_commands.h"
#include "features/channels/channel_text.h"
#include "features/command/command_reply.h"
#include "features/command/execution.h"
#include "features/command/prepared_frames.h"
#include "features/command/query_commands.h"
#include "features/command/user_commands.h"
#include "features/login/login_phase_commands.h"
#include "features/login/login_registration.h"
#include "features/server_admin/server_admin_commands.h"
#include "observability/event_line.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

using Handler = CommandResult (*)(Execution, SessionCommand);
using Kind = session_command::SessionCommandKind;

// The handler of each client message type, and the refusal that answers a
// payload its parser refused (absent: the invalid-arguments answer). The
// session's catalogue, the console and the text interpreters all run a
// client message through this one table.
struct MessageHandlers {
  std::uint16_t type;
  Handler handler;
  Handler refused = nullptr;
};

constexpr MessageHandlers kMessageHandlers[] = {
    {621, &run_motd_request},
    {10121, &run_whowas, &run_whois_arguments_invalid},
    {603, &run_whois, &run_whois_arguments_invalid},
    {640, &run_direct_browse, &run_relay_arguments_invalid},
    {641, &run_direct_browse, &run_relay_arguments_invalid},
    {619, &run_queue_limit, &run_relay_arguments_invalid},
    {203, &run_transfer_request, &run_relay_arguments_invalid},
    {500, &run_transfer_request, &run_relay_arguments_invalid},
    {608, &run_transfer_request, &run_relay_arguments_invalid},
    {609, &run_transfer_request, &run_relay_arguments_invalid},
    {218, &run_transfer_counts},
    {219, &run_transfer_counts},
    {220, &run_transfer_counts},
    {221, &run_transfer_counts},
    {8112, &run_transfer_counts},
    {8113, &run_transfer_counts},
    {100, &run_client_message},
    {102, &run_client_message},
    {110, &run_client_message},
    {200, &run_client_message},
    {211, &run_client_message},
    {870, &run_client_message},
    {10300, &run_client_message},
    {617, &run_channel_list},
    {823, &run_channel_level},
    {410, &run_channel_topic},
    {826, &run_channel_limit},
    {829, &run_channel_kick},
    {430, &run_channel_invite},
    {10210, &run_channel_invite},
    {432, &run_decline_invitation},
    {400, &run_channel_join},
    {401, &run_channel_part},
    {652, &run_cloak},
    {10203, &run_user_mode},
    {207, &run_hotlist, &run_invalid_arguments},
    {208, &run_hotlist, &run_invalid_arguments},
    {303, &run_hotlist, &run_invalid_arguments},
    {701, &run_change_own_password, &run_invalid_arguments},
    {753, &run_alter_password},
    {606, &run_set_level},
    {610, &run_kill},
    {622, &run_muzzle},
    {623, &run_muzzle},
    {8108, &run_muzzle},
    {611, &run_nuke},
    {8120, &run_ghost_reclaim},
    {8124, &run_unregister},
    {8125, &run_reset_link_passwords},
    {10200, &run_register},
    {10100, &run_server_link_control},
    {10101, &run_server_link_control},
    {10110, &run_server_link_control},
    {10111, &run_server_link_control},
    {821, &run_redirect_or_cycle},
    {822, &run_redirect_or_cycle},
    {612, &run_ban_family},
    {614, &run_ban_family},
    {615, &run_ban_family},
    {8116, &run_ban_family},
    {8117, &run_ban_family},
    {613, &run_target_port_or_speed},
    {625, &run_target_port_or_speed},
    {700, &run_own_speed_change, &run_invalid_speed},
    {703, &run_own_data_port_change, &run_invalid_arguments},
    {214, &run_server_stats},
    {801, &run_server_version},
    {10112, &run_linked_servers},
    {10115, &run_usage_stats},
    {10118, &run_client_software_stats},
    {10120, &run_ping_all_servers},
    {750, &run_server_ping},
    {8115, &run_friends},
    {831, &run_global_user_list},
    {830, &run_channel_member_names},
    {827, &run_full_channel_list},
    {8109, &run_ping_routes},
    {810, &run_server_variable},
    {8126, &run_remote_variable},
    {8127, &run_remote_variable},
    {8128, &run_host_reboot},
    {800, &run_restart_server},
    {8104, &run_restart_server},
    {8105, &run_filename_block_list},
    {8106, &run_filename_block_list},
    {8107, &run_filename_block_list},
    {8122, &run_blocked_list},
    {8123, &run_client_block_list},
    {8119, &run_link_topology},
    {600, &run_user_speed_query, &run_invalid_arguments},
    {10119, &run_which_server},
    {205, &run_private_message, &run_invalid_arguments},
    {627, &run_client_wallop},
    {628, &run_client_announcement},
    {8121, &run_anonymous_private_message},
    {320, &run_ignore_list, &run_invalid_arguments},
    {322, &run_ignore_list, &run_invalid_arguments},
    {323, &run_ignore_list, &run_invalid_arguments},
    {326, &run_ignore_list, &run_invalid_arguments},
    {751, &run_user_ping, &run_invalid_arguments},
    {752, &run_user_ping, &run_invalid_arguments},
    {626, &run_data_port_error, &run_invalid_arguments},
    {8114, &run_channel_add},
    {820, &run_channel_clear},
    {10207, &run_channel_drop},
    {10211, &run_channel_voice_change},
    {10212, &run_channel_voice_change},
    {10209, &run_channel_mode},
    {420, &run_channel_bans},
    {422, &run_channel_bans},
    {423, &run_channel_bans},
    {424, &run_channel_bans},
    {8111, &run_channel_bans},
    {10204, &run_channel_operator_change},
    {10205, &run_channel_operator_change},
    {10208, &run_channel_ops_text},
    {402, &run_channel_text},
    {403, &run_channel_text},
    {824, &run_channel_emote},
    {8118, &run_channel_ops_text},
    {10500, &run_msgserv},
    {10501, &run_msgserv},
    {10502, &run_msgserv},
    {10503, &run_msgserv},
    {10504, &run_msgserv},
};

constexpr std::uint16_t highest_type() {
  std::uint16_t highest = 0;
  for (const auto& row : kMessageHandlers) highest = row.type > highest ? row.type : highest;
  return highest;
}
constexpr std::size_t kIndexSize = std::size_t{highest_type()} + 1;
static_assert(std::size(kMessageHandlers) < 255, "a row number must fit the index's byte");

// By message type: the row's number plus one, 0 for a type without a
// handler. 0 where two rows name one type, which the check below turns into
// a build failure.
constexpr std::array<std::uint8_t, kIndexSize> make_index() {
  std::array<std::uint8_t, kIndexSize> index{};
  for (std::size_t i = 0; i < std::size(kMessageHandlers); ++i) {
    auto& slot = index[kMessageHandlers[i].type];
    slot = slot == 0 ? static_cast<std::uint8_t>(i + 1) : 0;
  }
  return index;
}
constexpr auto kIndex = make_index();

constexpr bool every_type_once() {
  for (std::size_t i = 0; i < std::size(kMessageHandlers); ++i) {
    if (kIndex[kMessageHandlers[i].type] != i + 1) return false;
  }
  return true;
}
static_assert(every_type_once(), "a message type has at most one handler");

const MessageHandlers* message_handlers(std::uint16_t type) {
  if (type >= kIndexSize) return nullptr;
  const std::uint8_t row = kIndex[type];
  return row == 0 ? nullptr : &kMessageHandlers[row - 1];
}

// A client message of a type no handler takes: nothing to run. Its reply
// sender is dropped, which ends a sending session as the contract says.
CommandResult run_unhandled(Execution, SessionCommand command) {
  observability::write_event_line("BRELLIX_COMMAND_UNHANDLED message_type={}", command.message.message_type);
  drop_reply(command.reply);
  co_return CommandOutcome::FailedWithoutReply;
}

Handler handler_of(const SessionCommand& command) {
  switch (command.kind) {
    case Kind::ClientMessage:
    case Kind::RefusedPayload: {
      const MessageHandlers* row = message_handlers(command.message.message_type);
      if (!row) return &run_unhandled;
      if (command.kind == Kind::ClientMessage) return row->handler;
      return row->refused ? row->refused : &run_invalid_arguments;
    }
    case Kind::RegisteredLogin: return &run_registered_login;
    case Kind::NicknameCheck: return &run_nickname_check;
    case Kind::PasswordCheck: return &run_password_check;
    case Kind::RepeatedLogin: return &run_repeated_login;
    case Kind::ChannelMembershipQuery: return &run_channel_membership_query;
    case Kind::RefusedConnection: return &run_refused_connection;
  }
  return &run_unhandled;
}

// One instance: its runtime and prepared frames (in both protocol
// languages, so that each command takes those of the language published
// when it starts) live as long as it does, and every execution borrows them. When the server's published name
// changes, the next command gets a runtime carrying the new one; a command
// already running keeps the runtime it started with.
class Instance final : public session_command::CommandExecutor {
 public:
  Instance(features::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
           ExecutorServices services)
      : base_(std::move(runtime)),
        frames_{prepare_reply_frames(settings::ProtocolLocale::JaJp, base_.max_payload),
                prepare_reply_frames(settings::ProtocolLocale::En, base_.max_payload)},
        network_(std::move(network)),
        services_(std::move(services)),
        channel_sessions_(std::make_shared<ChannelSessionHandle>(services_.channels)),
        current_version_(base_.identity ? base_.identity->version() : 0),
        current_(std::make_shared<const features::CommandRuntime>(features::clone_command_runtime(base_))) {}

  runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command) override {
    // The network instance runs its own nested commands; it holds no
    // reference to itself, so it is given here.
    session_command::CommandExecutor& network = network_ ? *network_ : *this;
    // This frame keeps the runtime alive across every suspension below.
    const std::shared_ptr<const features::CommandRuntime> runtime = current_runtime();
    const settings::ProtocolLocale locale = runtime->locale;
    const Execution execution{*runtime, network, frames_[static_cast<std::size_t>(locale)], services_,
                              channel_sessions_};
    auto run = features::execute_session_command(std::move(command), execution);
    co_return co_await std::move(run);
  }

 private:
  std::shared_ptr<const features::CommandRuntime> current_runtime() {
    const std::uint64_t version = base_.identity ? base_.identity->version() : 0;
    std::lock_guard lock(current_mutex_);
    if (version != current_version_) {
      current_ = std::make_shared<const features::CommandRuntime>(features::clone_command_runtime(base_));
      current_version_ = version;
    }
    return current_;
  }

  const features::CommandRuntime base_;
  const std::array<PreparedFrames, 2> frames_;  // by ProtocolLocale
  const std::shared_ptr<session_command::CommandExecutor> network_;
  const ExecutorServices services_;
  const std::shared_ptr<registry::SessionChannelHandle> channel_sessions_;
  // Lock: `current_mutex_` guards the two below; held only to compare the
  // version and copy the handle (or, once per name change, to clone).
  std::mutex current_mutex_;
  std::uint64_t current_version_;
  std::shared_ptr<const features::CommandRuntime> current_;
};

}  // namespace

runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command, Execution execution) {
  const Handler handler = handler_of(command);
  return handler(execution, std::move(command));
}

runtime::Awaitable<CommandOutcome> run_nested_command(Execution execution, SessionCommand command) {
  return execution.network.execute_session_command(std::move(command));
}

std::shared_ptr<session_command::CommandExecutor> make_network_executor(features::CommandRuntime runtime,
                                                                         ExecutorServices services) {
  return std::make_shared<Instance>(std::move(runtime), nullptr, std::move(services));
}

std::shared_ptr<session_command::CommandExecutor> make_console_executor(
    features::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
    ExecutorServices services) {
  return std::make_shared<Instance>(std::move(runtime), std::move(network), std::move(services));
}

}  // namespace brellix::features
