#include "features/command/command_executor.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "features/channels/channel_commands.h"
#include "features/command/execution.h"
#include "features/command/message_catalogue.h"
#include "features/command/prepared_frames.h"
#include "features/command/user_commands.h"
#include "features/login/login_phase_commands.h"
#include "features/login/login_registration.h"
#include "observability/event_line.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

using Kind = session_command::SessionCommandKind;

// A client message of a type no handler takes: nothing to run. It ends
// without an answer, which ends a sending session as the contract says.
CommandResult run_unhandled(Execution, SessionCommand command) {
  observability::write_event_line("BRELLIX_COMMAND_UNHANDLED message_type={}", command.message.message_type);
  co_return CommandOutcome::FailedWithoutReply;
}

CommandHandler handler_of(const SessionCommand& command) {
  switch (command.kind) {
    case Kind::ClientMessage:
    case Kind::RefusedPayload: {
      // The session's dispatch, the console and the text interpreters all
      // run a client message by its row of the one message table.
      const CatalogueRow* row = catalogue_row(command.message.message_type);
      return row ? features::handler_of(*row, command.kind) : &run_unhandled;
    }
    case Kind::RegisteredLogin: return &run_registered_login;
    case Kind::NicknameCheck: return &run_nickname_check;
    case Kind::PasswordCheck: return &run_password_check;
    case Kind::RepeatedLogin: return &run_repeated_login;
    case Kind::ChannelMembershipQuery: return &run_channel_membership_query;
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
        cleanup_route_(
            registry::make_cleanup_route(base_.registry, std::make_shared<ChannelSessionHandle>(services_.channels))),
        current_version_(base_.identity ? base_.identity->version() : 0),
        current_(std::make_shared<const features::CommandRuntime>(features::clone_command_runtime(base_))) {
    made_.push_back(current_);
    published_.store(current_.get(), std::memory_order_release);
    published_version_.store(current_version_, std::memory_order_release);
  }

  runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command) override {
    // The network instance runs its own nested commands; it holds no
    // reference to itself, so it is given here.
    session_command::CommandExecutor& network = network_ ? *network_ : *this;
    // This frame keeps the runtime alive across every suspension below.
    const std::shared_ptr<const features::CommandRuntime> runtime = current_runtime();
    const settings::ProtocolLocale locale = runtime->locale;
    const Execution execution{*runtime, network, frames_[static_cast<std::size_t>(locale)], services_,
                              cleanup_route_, runtime};
    auto run = features::execute_session_command(std::move(command), execution);
    co_return co_await std::move(run);
  }

  std::optional<session_command::DirectRun> run_direct(SessionCommand& command) override {
    if (command.kind != Kind::ClientMessage) return std::nullopt;
    const CatalogueRow* row = catalogue_row(command.message.message_type);
    if (!row || !row->direct) return std::nullopt;
    return row->direct(PlainCall{runtime_for_plain_call(), services_}, command);
  }

 private:
  std::shared_ptr<const features::CommandRuntime> current_runtime() {
    const std::uint64_t version = base_.identity ? base_.identity->version() : 0;
    std::lock_guard lock(current_mutex_);
    if (version != current_version_) {
      current_ = std::make_shared<const features::CommandRuntime>(features::clone_command_runtime(base_));
      current_version_ = version;
      made_.push_back(current_);
      published_.store(current_.get(), std::memory_order_release);
      published_version_.store(version, std::memory_order_release);
    }
    return current_;
  }

  // The runtime a plain call borrows, read without the lock and without a
  // reference of the shared count (both would move a cache line between the
  // workers on every message). Every runtime made lives in `made_` as long
  // as this instance does, so a borrowed one stays valid for the rest that
  // a plain call leaves, which ends before its session, and so before the
  // executor. The pointer is stored before its version: a version read here
  // is never newer than the runtime read after it.
  const features::CommandRuntime& runtime_for_plain_call() {
    const std::uint64_t version = base_.identity ? base_.identity->version() : 0;
    if (version == published_version_.load(std::memory_order_acquire)) {
      return *published_.load(std::memory_order_acquire);
    }
    return *current_runtime();
  }

  const features::CommandRuntime base_;
  const std::array<PreparedFrames, 2> frames_;  // by ProtocolLocale
  const std::shared_ptr<session_command::CommandExecutor> network_;
  const ExecutorServices services_;
  const registry::SharedCleanupRoute cleanup_route_;
  // Lock: `current_mutex_` guards the three below; held only to compare the
  // version and copy the handle (or, once per name change, to clone).
  std::mutex current_mutex_;
  std::uint64_t current_version_;
  std::shared_ptr<const features::CommandRuntime> current_;
  // Every runtime made, one a name change: what plain calls borrow.
  std::vector<std::shared_ptr<const features::CommandRuntime>> made_;
  // The newest runtime and its version, as plain calls read them.
  std::atomic<const features::CommandRuntime*> published_{nullptr};
  std::atomic<std::uint64_t> published_version_{0};
};

}  // namespace

runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command,
                                                                      Execution execution) {
  const CommandHandler handler = handler_of(command);
  return handler(execution, std::move(command));
}

runtime::Awaitable<session_command::CommandEnd> run_nested_command(Execution execution, SessionCommand command) {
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
