#include "commands/command_executor.h"

#include <array>
#include <mutex>
#include <utility>

#include "commands/arms.h"
#include "commands/channel_arms.h"
#include "commands/channel_text.h"
#include "commands/execution.h"
#include "commands/login_arms.h"
#include "commands/prepared_frames.h"
#include "commands/server_arms.h"
#include "commands/query_arms.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

using Arm = ArmResult (*)(Execution, SessionCommand);
constexpr std::size_t kTagCount = session_command::kLastSessionCommandKind + 1;

constexpr std::array<Arm, kTagCount> make_arm_table() {
  std::array<Arm, kTagCount> table{};
  for (auto& arm : table) arm = &run_pending_arm;
  table[0] = &run_registered_login;
  table[1] = &run_nickname_check;
  table[2] = &run_password_check;
  table[3] = &run_change_own_password;
  table[4] = &run_alter_password;
  table[5] = &run_set_level;
  table[6] = &run_kill;
  table[7] = &run_muzzle;
  table[8] = &run_nuke;
  table[9] = &run_server_link_control;
  table[10] = &run_register;
  table[11] = &run_unregister;
  table[12] = &run_reset_link_passwords;
  table[13] = &run_ghost_reclaim;
  table[14] = &run_cloak;
  table[15] = &run_user_mode;
  table[16] = &run_redirect_or_cycle;
  table[17] = &run_redirect_or_cycle;
  table[18] = &run_ban_family;
  table[19] = &run_hotlist;
  table[20] = &run_invalid_arguments;
  table[21] = &run_invalid_speed;
  table[22] = &run_user_speed_query;
  table[23] = &run_which_server;
  table[24] = &run_server_stats;
  table[25] = &run_usage_stats;
  table[26] = &run_client_software_stats;
  table[27] = &run_server_version;
  table[28] = &run_ping_routes;
  table[29] = &run_server_variable;
  table[30] = &run_remote_variable;
  table[31] = &run_remote_variable;
  table[32] = &run_restart_server;
  table[33] = &run_host_reboot;
  table[34] = &run_link_topology;
  table[35] = &run_full_channel_list;
  table[36] = &run_channel_member_names;
  table[37] = &run_global_user_list;
  table[38] = &run_friends;
  table[39] = &run_blocked_list;
  table[40] = &run_client_block_list;
  table[41] = &run_filename_block_list;
  table[42] = &run_linked_servers;
  table[43] = &run_ping_all_servers;
  table[44] = &run_server_ping;
  table[45] = &run_own_speed_change;
  table[46] = &run_own_data_port_change;
  table[47] = &run_target_port_or_speed;
  table[48] = &run_channel_list;
  table[49] = &run_channel_join;
  table[50] = &run_channel_part;
  table[51] = &run_channel_invite;
  table[52] = &run_decline_invitation;
  table[53] = &run_channel_kick;
  table[54] = &run_channel_level;
  table[55] = &run_channel_limit;
  table[56] = &run_channel_topic;
  table[57] = &run_channel_text;
  table[58] = &run_channel_membership_query;
  table[59] = &run_channel_emote;
  table[60] = &run_channel_ops_text;
  table[61] = &run_channel_ops_text;
  table[62] = &run_channel_operator_change;
  table[63] = &run_channel_bans;
  table[64] = &run_channel_mode;
  table[65] = &run_channel_drop;
  table[66] = &run_channel_add;
  table[67] = &run_channel_clear;
  table[68] = &run_channel_voice_change;
  table[69] = &run_private_message;
  table[70] = &run_anonymous_private_message;
  table[71] = &run_client_wallop;
  table[72] = &run_client_announcement;
  table[73] = &run_ignore_list;
  table[74] = &run_user_ping;
  table[75] = &run_msgserv;
  table[76] = &run_repeated_login;
  table[77] = &run_data_port_error;
  table[78] = &run_client_message;
  table[79] = &run_relay_arguments_invalid;
  table[80] = &run_transfer_request;
  table[81] = &run_relay_arguments_invalid;
  table[82] = &run_queue_limit;
  table[83] = &run_relay_arguments_invalid;
  table[84] = &run_direct_browse;
  table[85] = &run_whois_arguments_invalid;
  table[86] = &run_motd_request;
  table[87] = &run_whois;
  table[88] = &run_whowas;
  table[89] = &run_transfer_counts;
  table[90] = &run_refused_connection;
  return table;
}

constexpr std::array<Arm, kTagCount> kArms = make_arm_table();

// One instance: its runtime and prepared frames live as long as it does,
// and every execution borrows them. When the server's published name
// changes, the next command gets a runtime carrying the new one; a command
// already running keeps the runtime it started with.
class Instance final : public session_command::CommandExecutor {
 public:
  Instance(effects::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
           ExecutorServices services)
      : base_(std::move(runtime)),
        frames_(prepare_reply_frames(base_.locale, base_.max_payload)),
        network_(std::move(network)),
        services_(std::move(services)),
        current_version_(base_.identity ? base_.identity->version() : 0),
        current_(std::make_shared<const effects::CommandRuntime>(effects::clone_command_runtime(base_))) {}

  runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command) override {
    // The network instance runs its own nested commands; it holds no
    // reference to itself, so it is given here.
    session_command::CommandExecutor& network = network_ ? *network_ : *this;
    // This frame keeps the runtime alive across every suspension below.
    const std::shared_ptr<const effects::CommandRuntime> runtime = current_runtime();
    const Execution execution{*runtime, network, frames_, services_};
    auto run = commands::execute_session_command(std::move(command), execution);
    co_return co_await std::move(run);
  }

 private:
  std::shared_ptr<const effects::CommandRuntime> current_runtime() {
    const std::uint64_t version = base_.identity ? base_.identity->version() : 0;
    std::lock_guard lock(current_mutex_);
    if (version != current_version_) {
      current_ = std::make_shared<const effects::CommandRuntime>(effects::clone_command_runtime(base_));
      current_version_ = version;
    }
    return current_;
  }

  const effects::CommandRuntime base_;
  const PreparedFrames frames_;
  const std::shared_ptr<session_command::CommandExecutor> network_;
  const ExecutorServices services_;
  // Lock: `current_mutex_` guards the two below; held only to compare the
  // version and copy the handle (or, once per name change, to clone).
  std::mutex current_mutex_;
  std::uint64_t current_version_;
  std::shared_ptr<const effects::CommandRuntime> current_;
};

}  // namespace

runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command, Execution execution) {
  const auto tag = static_cast<std::size_t>(command.kind);
  // Kinds come from a closed enumeration of 91 tags; the table has no
  // default arm.
  auto run = kArms.at(tag)(execution, std::move(command));
  co_return co_await std::move(run);
}

runtime::Awaitable<CommandOutcome> run_nested_command(Execution execution, SessionCommand command) {
  auto run = execution.network.execute_session_command(std::move(command));
  co_return co_await std::move(run);
}

std::shared_ptr<session_command::CommandExecutor> make_network_executor(effects::CommandRuntime runtime,
                                                                         ExecutorServices services) {
  return std::make_shared<Instance>(std::move(runtime), nullptr, std::move(services));
}

std::shared_ptr<session_command::CommandExecutor> make_console_executor(
    effects::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
    ExecutorServices services) {
  return std::make_shared<Instance>(std::move(runtime), std::move(network), std::move(services));
}

}  // namespace brellix::commands
