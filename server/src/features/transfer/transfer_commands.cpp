#include <charconv>
#include <utility>

#include "features/channels/channels.h"
#include "features/command/query_commands.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/consent/login_consent.h"
#include "features/points/points.h"
#include "features/command/brokering_context.h"
#include "features/search/search.h"
#include "features/sharing/share_step.h"
#include "features/transfer/p2p_transfer.h"
#include "features/moderation/moderation.h"
#include "features/whois/user_counters.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/link_users.h"
#include "texts/protocol_text.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;

namespace {

template <typename T>
const T* parsed_as(const SessionCommand& command) {
  return command.parsed ? std::get_if<T>(&*command.parsed) : nullptr;
}

// By the refused message's type: a queue limit (619), a direct browse (640,
// 641), the rest a transfer request.
std::string_view invalid_arguments_line(std::uint16_t message_type) {
  switch (message_type) {
    case 619:
      return "BRELLIX_QUEUE_LIMIT_DEGRADED error_id=invalid-arguments-session-lookup";
    case 640:
    case 641:
      return "BRELLIX_DIRECT_BROWSE_DEGRADED error_id=invalid-arguments-session-lookup";
    default:
      return "BRELLIX_P2P_DELIVERY_DEGRADED error_id=invalid-arguments-session-lookup";
  }
}

// A signed 16-bit decimal field; nothing when it is not one.
std::optional<std::int16_t> short_number(std::string_view field) {
  std::int16_t value = 0;
  const auto* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (ec != std::errc{} || ptr != end || field.empty()) return std::nullopt;
  return value;
}

// The transfer notices (218 to 221) and the transfer report (8112); nothing
// for any other type or a report with fewer than four fields.
std::optional<registry::TransferNotice> parse_transfer_notice(const protocol::Message& message) {
  switch (message.message_type) {
    case 218: return registry::TransferEvent::DownloadStarted;
    case 219: return registry::TransferEvent::DownloadFinished;
    case 220: return registry::TransferEvent::UploadStarted;
    case 221: return registry::TransferEvent::UploadFinished;
    case 8112: break;
    default: return std::nullopt;
  }
  const auto fields = protocol::first_words(message.payload.view(), 4);
  if (fields.size() < 4) return std::nullopt;
  registry::TransferReport report;
  auto count = [](std::string_view field) -> std::uint64_t {
    auto number = short_number(field);
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
  };
  auto reported = [](std::string_view field) -> std::optional<std::uint16_t> {
    auto number = short_number(field);
    if (!number || *number < 0) return std::nullopt;
    return static_cast<std::uint16_t>(*number);
  };
  report.downloads = count(fields[0]);
  report.uploads = count(fields[1]);
  report.reported_value_a = reported(fields[2]);
  report.reported_value_b = reported(fields[3]);
  return report;
}

// The refusal of a download by the point share block; nothing when the
// text cannot be sent.
std::optional<protocol::SharedBytes> point_block_frame(const Execution& execution,
                                                       const features::PointBlockDecision& decision, protocol::Encoding encoding) {
  using Kind = features::PointBlockDecision::Kind;
  const auto key = decision.kind == Kind::BlockedFiles  ? texts::Key::POINT_SHARE_BLOCKED_FILES
                   : decision.kind == Kind::BlockedSize ? texts::Key::POINT_SHARE_BLOCKED_SIZE
                                                        : texts::Key::POINT_SHARE_BLOCKED_BOTH;
  const auto operation = protocol_text(execution, texts::Key::POINT_SHARE_OPERATION_DOWNLOAD);
  const auto shared_files = std::to_string(decision.shared_files);
  const auto required_files = std::to_string(decision.required_files);
  const auto shared_mb = std::to_string(decision.shared_megabytes);
  const auto required_mb = std::to_string(decision.required_megabytes);
  // Each text takes exactly its own placeholders: a figure it does not show
  // would leave it unrendered.
  const auto locale = execution.runtime.locale;
  const auto text =
      decision.kind == Kind::BlockedFiles
          ? texts::render_protocol_text(key, locale,
                                        {{"operation", operation},
                                         {"shared_files", shared_files},
                                         {"required_files", required_files}})
      : decision.kind == Kind::BlockedSize
          ? texts::render_protocol_text(
                key, locale, {{"operation", operation}, {"shared_mb", shared_mb}, {"required_mb", required_mb}})
          : texts::render_protocol_text(key, locale,
                                        {{"operation", operation},
                                         {"shared_files", shared_files},
                                         {"required_files", required_files},
                                         {"shared_mb", shared_mb},
                                         {"required_mb", required_mb}});
  return protocol::error_text_frame(text, encoding, execution.runtime.max_payload);
}

}  // namespace

CommandResult run_relay_arguments_invalid(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  if (sender.poisoned) observability::write_event_line(std::string(invalid_arguments_line(command.message.message_type)));
  session_command::FrameList frames;
  if (sender.live() && !sender.snapshot->identity().mode_error) {
    if (auto frame = invalid_arguments_frame(execution.frames, command.encoding, execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  co_return std::move(frames);
}

CommandResult run_queue_limit(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  const auto* request = parsed_as<protocol::QueueLimitRequest>(command);
  const auto& context = execution.services.commands.brokering;
  if (!sender.live() || !request) {
    co_return CommandOutcome::Done;
  }
  features::QueueLimitActor actor;
  actor.session = command.session;
  actor.name = sender.snapshot->identity().nick;
  actor.encoding = command.encoding;
  actor.quiet = sender.snapshot->identity().mode_error;
  auto run = features::relay_queue_limit(*context, std::move(actor), *request);
  auto reply = co_await std::move(run);
  if (!reply) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=downloader-lookup error={}",
                                    registry::describe(reply.error()));
    co_return CommandOutcome::Done;
  }
  co_return std::move(*reply);
}

CommandResult run_direct_browse(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  const auto* request = parsed_as<protocol::DirectBrowseRequest>(command);
  const auto& context = execution.services.commands.brokering;
  if (!sender.live() || !request) {
    co_return CommandOutcome::Done;
  }
  const auto& identity = sender.snapshot->identity();
  // A request to browse another user is a browse: while login consent holds
  // the sender's browses back, it ends unanswered as they do. A leech's
  // request goes on to its own refusal.
  if (request->kind == protocol::DirectBrowseKind::Request && identity.level > 0 &&
      features::consent_document_of(execution.runtime).enabled) {
    auto check = features::lacks_login_consent(execution.runtime, execution.services.commands.blocking_pool.get(),
                                               identity.nick.str());
    if (co_await std::move(check)) co_return CommandOutcome::Done;
  }
  features::DirectBrowseActor actor;
  actor.return_route = command.session;
  actor.level = identity.level;
  actor.name = identity.nick;
  actor.address = features::wire_ipv4(sender.snapshot->peer_address).value_or(0);
  actor.data_port = identity.data_port;
  actor.encoding = command.encoding;
  actor.extension = sender.snapshot->authorization_cookie();
  auto run = features::relay_direct_browse(*context, {}, std::move(actor), *request);
  auto reply = co_await std::move(run);
  co_return std::move(reply);
}

CommandResult run_transfer_request(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto& commands = execution.services.commands;
  const auto* request = parsed_as<protocol::TransferRequest>(command);
  const protocol::Encoding encoding = command.encoding;
  if (!request || !command.session) {
    co_return CommandOutcome::Done;
  }
  const auto key = *command.session;
  const bool download =
      request->kind == protocol::TransferKind::Download || request->kind == protocol::TransferKind::AlternateDownload;

  // A download while the initial share list is still being registered.
  if (download && features::is_session_in_force_enter_set(*commands.force_enter, key)) {
    auto echo = raw_frame(execution, 609, request->payload.view());
    auto notice = protocol::error_text_frame(protocol_text(execution, texts::Key::INITIAL_SHARES_PENDING), command.encoding, execution.runtime.max_payload);
    if (!echo || !notice) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    co_return session_command::FrameList{std::move(*echo), std::move(*notice)};
  }

  if (request->kind == protocol::TransferKind::Download) {
    if (!check_sender(runtime, command).live()) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    auto check = features::check_point_share_block(runtime, key, features::PointBlockSelector::BrowseQueueBlock,
                                                   std::nullopt,
                                                   commands.share_totals ? commands.share_totals->get() : nullptr);
    const auto decision = co_await std::move(check);
    if (decision.blocked()) {
      if (decision.kind == features::PointBlockDecision::Kind::BlockedFiles) {
        auto summary = runtime.registry->summarize_session(key);
        if (!summary) {
          co_return CommandOutcome::FailedWithoutReply;
        }
        if (*summary && (*summary)->mode_error) {
          co_return session_command::FrameList{};
        }
      }
      session_command::FrameList frames;
      if (auto frame = point_block_frame(execution, decision, encoding)) frames.push_back(std::move(*frame));
      co_return std::move(frames);
    }
  }

  // A friend account's requests are exempt from the transfer gates.
  bool exempt = false;
  auto summary = runtime.registry ? runtime.registry->summarize_session(key)
                                  : registry::RegistryResult<std::optional<registry::SessionBrief>>{};
  if (summary && *summary && runtime.login_auth) {
    auto lookup = runtime.login_auth->run_account_lookup_blocking((*summary)->nick);
    auto account = co_await std::move(lookup);
    if (account && *account) {
      auto friend_check = runtime.login_auth->check_friend_account((*account)->id);
      auto is_friend = co_await std::move(friend_check);
      exempt = is_friend && *is_friend;
    }
  }

  auto broker = features::broker_transfer_command(*commands.brokering, *commands.transfer_gates, key, *request, exempt, encoding);
  auto reply = co_await std::move(broker);
  session_command::FrameList frames = std::move(reply.frames);
  if (reply.flood) {
    features::TransferFloodRequest flood;
    flood.answer = static_cast<features::TransferLimitAnswer>(reply.flood->verdict);
    flood.ban_minutes = reply.flood->ban_minutes;
    flood.username = reply.flood->nick;
    flood.encoding = encoding;
    auto handle = features::handle_transfer_flood(runtime, std::move(flood));
    if (auto frame = co_await std::move(handle)) frames.push_back(std::move(*frame));
  }
  co_return std::move(frames);
}

CommandResult run_transfer_counts(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const protocol::Encoding encoding = command.encoding;
  if (!command.session || !runtime.registry) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  const auto key = *command.session;
  const auto type = command.message.message_type;

  // A gone or ending sender: nothing is applied and nobody is asked.
  auto sender = check_sender(runtime, command);
  if (sender.poisoned) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  const bool quiet = sender.live() && sender.snapshot->identity().mode_error;

  if (type == 8113) {
    if (!sender.live()) {
      co_return CommandOutcome::FailedWithoutReply;
    }
    auto* remote = runtime.egress ? &runtime.egress->remote_users() : nullptr;
    auto answer =
        features::answer_user_counters_query(runtime, remote, command.message.payload.view(), encoding, quiet);
    co_return answer ? std::move(*answer) : session_command::FrameList{};
  }

  auto notice = parse_transfer_notice(command.message);
  if (!notice) {
    // A requester without a live session still gets the notice.
    session_command::FrameList frames;
    if (!quiet) {
      auto text = protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS);
      if (auto frame = protocol::error_text_frame(text, command.encoding, execution.runtime.max_payload)) frames.push_back(std::move(*frame));
    }
    co_return std::move(frames);
  }

  if (!sender.live() || !registry::apply_transfer_notice(*runtime.registry, key, *notice)) {
    co_return session_command::FrameList{};
  }
  if (type == 219 || type == 221) {
    // The points operation reads the settings and skips a Leech itself.
    auto points = features::apply_transfer_completion_points(runtime, type, key);
    co_await std::move(points);
  }
  co_return session_command::FrameList{};
}

}  // namespace brellix::features
