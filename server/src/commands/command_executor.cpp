#include "commands/command_executor.h"

#include <array>
#include <mutex>
#include <utility>

#include "commands/arms.h"
#include "commands/channel_arms.h"
#include "commands/channel_text.h"
#include "commands/execution.h"
#include "commands/login_arms.h"
#include "commands/login_registration.h"
#include "commands/prepared_frames.h"
#include "commands/server_arms.h"
#include "commands/query_arms.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

using Arm = ArmResult (*)(Execution, SessionCommand);
using Kind = session_command::SessionCommandKind;
constexpr std::size_t kTagCount = session_command::kLastSessionCommandKind + 1;

constexpr std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }

// The arm that runs each kind, named by the kind. Every kind stands here
// exactly once; the check below fails the build when one is left out or
// given twice.
struct KindArm {
  Kind kind;
  Arm arm;
};

constexpr KindArm kKindArms[] = {
    {Kind::RegisteredLogin, &run_registered_login},
    {Kind::NicknameCheck, &run_nickname_check},
    {Kind::PasswordCheck, &run_password_check},
    {Kind::ChangePassword, &run_change_own_password},
    {Kind::AlterPassword, &run_alter_password},
    {Kind::SetUserLevel, &run_set_level},
    {Kind::KillUser, &run_kill},
    {Kind::Muzzle, &run_muzzle},
    {Kind::NukeUser, &run_nuke},
    {Kind::ServerLinkCommand, &run_server_link_control},
    {Kind::RegisterUser, &run_register},
    {Kind::UnregisterUser, &run_unregister},
    {Kind::ResetLinkPasswords, &run_reset_link_passwords},
    {Kind::Ghost, &run_ghost_reclaim},
    {Kind::Cloak, &run_cloak},
    {Kind::UserMode, &run_user_mode},
    {Kind::RedirectUser, &run_redirect_or_cycle},
    {Kind::CycleUser, &run_redirect_or_cycle},
    {Kind::BanList, &run_ban_family},
    {Kind::HotlistAdd, &run_hotlist},
    {Kind::InvalidArgumentsReply, &run_invalid_arguments},
    {Kind::InvalidSpeed, &run_invalid_speed},
    {Kind::UserSpeedQuery, &run_user_speed_query},
    {Kind::WhichServer, &run_which_server},
    {Kind::ServerStats, &run_server_stats},
    {Kind::UsageStats, &run_usage_stats},
    {Kind::ClientSoftwareStats, &run_client_software_stats},
    {Kind::ServerVersionQuery, &run_server_version},
    {Kind::ConsoleNameListing, &run_ping_routes},
    {Kind::ServerVariable, &run_server_variable},
    {Kind::RelayUserText, &run_remote_variable},
    {Kind::RelayBroadcastText, &run_remote_variable},
    {Kind::RestartServer, &run_restart_server},
    {Kind::ForcedHostReboot, &run_host_reboot},
    {Kind::ServerAliasListing, &run_link_topology},
    {Kind::FullChannelList, &run_full_channel_list},
    {Kind::ChannelMemberNames, &run_channel_member_names},
    {Kind::GlobalUserList, &run_global_user_list},
    {Kind::FriendCommand, &run_friends},
    {Kind::ServerAllowedList, &run_blocked_list},
    {Kind::ClientBlocklistListing, &run_client_block_list},
    {Kind::FilenameBlocklistCommand, &run_filename_block_list},
    {Kind::ServerLinksListing, &run_linked_servers},
    {Kind::PingAllServers, &run_ping_all_servers},
    {Kind::ServerPing, &run_server_ping},
    {Kind::OwnSpeedChange, &run_own_speed_change},
    {Kind::OwnDataPortChange, &run_own_data_port_change},
    {Kind::TargetSpeedOrPortChange, &run_target_port_or_speed},
    {Kind::ChannelList, &run_channel_list},
    {Kind::ChannelJoin, &run_channel_join},
    {Kind::ChannelLeave, &run_channel_part},
    {Kind::ChannelInvite, &run_channel_invite},
    {Kind::DropPendingInvitation, &run_decline_invitation},
    {Kind::ChannelKick, &run_channel_kick},
    {Kind::ChannelLevelCommand, &run_channel_level},
    {Kind::ChannelLimitCommand, &run_channel_limit},
    {Kind::ChannelTopicCommand, &run_channel_topic},
    {Kind::ChannelPublicMessage, &run_channel_text},
    {Kind::ChannelMembershipQuery, &run_channel_membership_query},
    {Kind::ChannelEmote, &run_channel_emote},
    {Kind::ChannelOpsTextChecked, &run_channel_ops_text},
    {Kind::ChannelOpsText, &run_channel_ops_text},
    {Kind::ChannelOperatorChange, &run_channel_operator_change},
    {Kind::ChannelBanCommand, &run_channel_bans},
    {Kind::ChannelModeCommand, &run_channel_mode},
    {Kind::ChannelDropCommand, &run_channel_drop},
    {Kind::ChannelCreateCommand, &run_channel_add},
    {Kind::ChannelClearCommand, &run_channel_clear},
    {Kind::ChannelVoiceChange, &run_channel_voice_change},
    {Kind::PrivateMessage, &run_private_message},
    {Kind::AnonymousPrivateMessage, &run_anonymous_private_message},
    {Kind::ClientWallop, &run_client_wallop},
    {Kind::ClientAnnouncement, &run_client_announcement},
    {Kind::IgnoreListCommand, &run_ignore_list},
    {Kind::UserPing, &run_user_ping},
    {Kind::MsgServCommand, &run_msgserv},
    {Kind::RepeatedLogin, &run_repeated_login},
    {Kind::DataPortErrorReport, &run_data_port_error},
    {Kind::ShareMessage, &run_client_message},
    {Kind::TransferArgumentsInvalid, &run_relay_arguments_invalid},
    {Kind::TransferRequest, &run_transfer_request},
    {Kind::QueueLimitArgumentsInvalid, &run_relay_arguments_invalid},
    {Kind::QueueLimitReport, &run_queue_limit},
    {Kind::DirectBrowseArgumentsInvalid, &run_relay_arguments_invalid},
    {Kind::DirectBrowseRequest, &run_direct_browse},
    {Kind::WhoisArgumentsInvalid, &run_whois_arguments_invalid},
    {Kind::MotdRequest, &run_motd_request},
    {Kind::Whois, &run_whois},
    {Kind::WhoWasQuery, &run_whowas},
    {Kind::TransferCountUpdate, &run_transfer_counts},
    {Kind::RefusedConnection, &run_refused_connection},
};

constexpr bool every_kind_listed_once() {
  std::array<std::size_t, kTagCount> listed{};
  for (const auto& entry : kKindArms) {
    if (index_of(entry.kind) >= kTagCount) return false;
    ++listed[index_of(entry.kind)];
  }
  for (std::size_t count : listed) {
    if (count != 1) return false;
  }
  return true;
}
static_assert(every_kind_listed_once(), "every session command kind needs exactly one entry in kKindArms");

constexpr std::array<Arm, kTagCount> make_arm_table() {
  std::array<Arm, kTagCount> table{};
  for (const auto& [kind, arm] : kKindArms) table[index_of(kind)] = arm;
  return table;
}

constexpr std::array<Arm, kTagCount> kArms = make_arm_table();

// One instance: its runtime and prepared frames (in both protocol
// languages, so that each command takes those of the language published
// when it starts) live as long as it does, and every execution borrows them. When the server's published name
// changes, the next command gets a runtime carrying the new one; a command
// already running keeps the runtime it started with.
class Instance final : public session_command::CommandExecutor {
 public:
  Instance(effects::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
           ExecutorServices services)
      : base_(std::move(runtime)),
        frames_{prepare_reply_frames(settings::ProtocolLocale::JaJp, base_.max_payload),
                prepare_reply_frames(settings::ProtocolLocale::En, base_.max_payload)},
        network_(std::move(network)),
        services_(std::move(services)),
        channel_sessions_(std::make_shared<ChannelSessionHandle>(services_.channels)),
        current_version_(base_.identity ? base_.identity->version() : 0),
        current_(std::make_shared<const effects::CommandRuntime>(effects::clone_command_runtime(base_))) {}

  runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command) override {
    // The network instance runs its own nested commands; it holds no
    // reference to itself, so it is given here.
    session_command::CommandExecutor& network = network_ ? *network_ : *this;
    // This frame keeps the runtime alive across every suspension below.
    const std::shared_ptr<const effects::CommandRuntime> runtime = current_runtime();
    const settings::ProtocolLocale locale = runtime->locale;
    const Execution execution{*runtime, network, frames_[static_cast<std::size_t>(locale)], services_,
                              channel_sessions_};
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
  const std::array<PreparedFrames, 2> frames_;  // by ProtocolLocale
  const std::shared_ptr<session_command::CommandExecutor> network_;
  const ExecutorServices services_;
  const std::shared_ptr<registry::SessionChannelHandle> channel_sessions_;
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
  return kArms.at(tag)(execution, std::move(command));
}

runtime::Awaitable<CommandOutcome> run_nested_command(Execution execution, SessionCommand command) {
  return execution.network.execute_session_command(std::move(command));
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
