#include "features/text_commands/service_interpreter.h"

#include <array>
#include <utility>
#include <vector>

#include "features/accounts/accounts.h"
#include "features/channels/channels.h"
#include "features/command/notice_frames.h"
#include "features/messaging/offline_messages.h"
#include "features/command/privileged_actor.h"
#include "features/command/operation_steps.h"
#include "features/command/reply_texts.h"
#include "features/command/privileged_command.h"
#include "features/points/points.h"
#include "features/text_commands/nested_commands.h"
#include "persistence/accounts/credential_encoding.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/held_passwords.h"
#include "registry/session_registry.h"
#include "settings/store/settings_control.h"
#include "support/unicode.h"
#include "texts/composite_renderers.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::FrameList;
using session_command::ServiceName;
using session_command::SessionCommand;
using texts::Key;

features::ServiceNick service_nick_of(ServiceName service) {
  return static_cast<features::ServiceNick>(static_cast<std::uint8_t>(service));
}

// Frames from one service to the sender; a text that cannot be encoded or
// framed is dropped.
class ReplyList {
 public:
  ReplyList(const features::CommandRuntime& runtime, ServiceName service, protocol::Encoding encoding)
      : runtime_(runtime), source_(service_nick_of(service)), encoding_(encoding) {}

  void add(std::string_view text) {
    if (auto frame = features::text_line_frame(runtime_, source_, text, encoding_)) frames_.push_back(std::move(*frame));
  }
  void add(Key key, std::initializer_list<texts::TextParam> params = {}) {
    add(features::render_text(runtime_, key, params));
  }
  // A text without placeholders, rendered by its catalogue renderer in the
  // sender's encoding.
  void add(texts::Payload (*render)(texts::ProtocolLocale, protocol::Encoding)) {
    const texts::Payload bytes = render(runtime_.locale, encoding_);
    if (!bytes) return;
    if (auto frame = features::build_server_text_frame(runtime_, source_, bytes->view(), encoding_)) {
      frames_.push_back(std::move(*frame));
    }
  }
  void add_frames(FrameList frames) {
    for (auto& frame : frames) frames_.push_back(std::move(frame));
  }
  FrameList take() { return std::move(frames_); }

 private:
  const features::CommandRuntime& runtime_;
  features::ServerTextSource source_;
  protocol::Encoding encoding_;
  FrameList frames_;
};

template <std::size_t N>
void add_help(ReplyList& replies, const std::array<std::string_view, N>& lines) {
  for (auto line : lines) replies.add(line);
}

// Runs a nested command whose end is the private-message command's.
// kept alive by: the calling command, which owns the command and awaits this call
runtime::Awaitable<session_command::CommandEnd> run_nested(ServiceInterpreterContext context, SessionCommand& origin,
                                              std::uint16_t message_type, protocol::SharedBytes arguments,
                                              ServiceName service) {
  auto nested = build_nested_command(message_type, arguments, origin, service, current_unix_time());
  if (!nested) co_return FrameList{};
  co_return co_await context.executor.execute_session_command(std::move(*nested));
}

// ChanServ "point": channel, user, optional amount, optional reason words.
// kept alive by: the calling command, which owns the command and awaits this call
runtime::Awaitable<FrameList> chanserv_point(ServiceInterpreterContext context, const SessionCommand& command,
                                             protocol::SharedBytes arguments, protocol::Encoding encoding) {
  const auto& runtime = context.runtime;
  ReplyList replies(runtime, ServiceName::ChanServ, encoding);
  if (!runtime.registry || !command.session) co_return replies.take();
  auto snapshot = runtime.registry->snapshot_session(*command.session);
  if (!snapshot || !*snapshot) co_return replies.take();
  auto settings = co_await load_points_settings(runtime);
  if (!settings) co_return replies.take();
  if (!settings->enabled) {
    replies.add(Key::POINT_FEATURE_DISABLED);
    co_return replies.take();
  }
  const std::string_view payload = arguments.view();
  std::vector<std::string> fields;
  for (const auto& range : protocol::split_fields(payload)) {
    auto decoded = protocol::decode_text(range.in(payload), encoding);
    if (!decoded) co_return replies.take();
    fields.push_back(std::move(*decoded));
  }
  if (fields.size() < 2) {
    replies.add(texts::render_share_invalid_arguments_bytes);
    co_return replies.take();
  }
  std::optional<std::string> amount;
  if (fields.size() > 2) amount = fields[2];
  std::optional<std::string> reason;
  if (fields.size() > 3) {
    std::vector<std::string_view> words(fields.begin() + 3, fields.end());
    reason = session_command::join_rest_text(words);
  }
  auto text = co_await transfer_points(runtime, **snapshot, *settings, fields[1], std::move(amount), std::move(reason),
                                       context.remote);
  if (text) replies.add(*text);
  co_return replies.take();
}

runtime::Awaitable<session_command::CommandEnd> interpret_chanserv(ServiceInterpreterContext context, SessionCommand command,
                                                      ServiceVerb verb, protocol::Encoding encoding) {
  const auto& runtime = context.runtime;
  if (verb.verb == "point") {
    auto frames = co_await chanserv_point(context, command, verb.arguments, encoding);
    co_return std::move(frames);
  }
  if (auto type = features::channel_command_type(verb.verb)) {
    co_return co_await run_nested(context, command, *type, verb.arguments, ServiceName::ChanServ);
  }
  ReplyList replies(runtime, ServiceName::ChanServ, encoding);
  if (verb.verb == "muzzle" || verb.verb == "unmuzzle") co_return FrameList{};
  if (verb.verb == "help") {
    add_help(replies, texts::collect_chanserv_help_lines(runtime.locale));
  } else {
    replies.add(Key::INVALID_COMMAND, {{"verb", verb.verb}});
  }
  co_return replies.take();
}

runtime::Awaitable<session_command::CommandEnd> interpret_operserv(ServiceInterpreterContext context, SessionCommand command,
                                                      ServiceVerb verb, protocol::Encoding encoding) {
  const auto& runtime = context.runtime;
  ReplyList replies(runtime, ServiceName::OperServ, encoding);
  if (auto type = features::prefixed_channel_command_type(verb.verb)) {
    co_return co_await run_nested(context, command, *type, verb.arguments, ServiceName::OperServ);
  }
  if (auto type = features::admin_command_type(verb.verb)) {
    // A whowas without a name runs nothing.
    if (*type == 10121 && verb.arguments.empty()) {
      replies.add(texts::render_wrong_number_of_arguments_bytes);
      co_return replies.take();
    }
    co_return co_await run_nested(context, command, *type, verb.arguments, ServiceName::OperServ);
  }
  if (verb.verb == "userlist" || verb.verb == "setvar") co_return FrameList{};
  if (verb.verb == "help") {
    add_help(replies, texts::collect_operserv_help_lines(runtime.locale));
  } else {
    replies.add(Key::INVALID_COMMAND, {{"verb", verb.verb}});
  }
  co_return replies.take();
}

// The double entry of a NickServ password: the go-ahead carries the frame
// that confirms it (when it could be built).
struct PasswordEntry {
  bool go_ahead = false;
  protocol::SharedBytes password;
  FrameList frames;
};

PasswordEntry confirm_password_entry(const features::CommandRuntime& runtime, const SessionCommand& command,
                                     protocol::Encoding encoding) {
  PasswordEntry entry;
  const std::string_view payload = command.message.payload.view();
  auto fields = protocol::split_fields(payload);
  if (fields.size() < 3 || !runtime.registry || !command.session) return entry;
  protocol::SharedBytes password = fields[2].in(command.message.payload);
  auto step = registry::confirm_registration_password(*runtime.registry, *command.session,
                                                      persistence::slavanap_encode_password(password.view()));
  if (!step || *step == registry::ConfirmStep::NotFound) return entry;
  ReplyList replies(runtime, ServiceName::NickServ, encoding);
  const std::string prompt(texts::lookup_protocol_text(Key::PASS_CONFIRM_PROMPT, runtime.locale));
  switch (*step) {
    case registry::ConfirmStep::Stored: replies.add(prompt); break;
    case registry::ConfirmStep::Different: replies.add(Key::PASS_CONFIRM_MISMATCH); break;
    case registry::ConfirmStep::Confirmed:
      replies.add(Key::PASS_CONFIRM_ACCEPTED);
      entry.go_ahead = true;
      entry.password = std::move(password);
      break;
    case registry::ConfirmStep::NotFound: break;
  }
  entry.frames = replies.take();
  return entry;
}

// Runs the password-change command and appends what it answered; its
// outcome.
runtime::Awaitable<CommandOutcome> change_password_nested(ServiceInterpreterContext context,
                                                          // kept alive by: the calling command, which owns the command and awaits this call
                                                          const SessionCommand& command,
                                                          // kept alive by: the calling command, which owns the command and awaits this call
                                                          protocol::SharedBytes password, FrameList& frames) {
  auto nested = build_nested_command(701, password, command, ServiceName::NickServ, 0);
  if (!nested) co_return CommandOutcome::Done;
  auto end = co_await context.executor.execute_session_command(std::move(*nested));
  const CommandOutcome outcome = end.outcome;
  if (auto answered = session_command::answer_as<FrameList>(std::move(end))) {
    for (auto& frame : *answered) frames.push_back(std::move(frame));
  }
  co_return outcome;
}

runtime::Awaitable<session_command::CommandEnd> interpret_nickserv(ServiceInterpreterContext context, SessionCommand command,
                                                      ServiceVerb verb, protocol::Encoding encoding) {
  const auto& runtime = context.runtime;
  if (verb.verb == "ghost") {
    co_return co_await run_nested(context, command, 8120, verb.arguments, ServiceName::NickServ);
  }
  if (verb.verb == "usermode" || verb.verb == "um") {
    co_return co_await run_nested(context, command, 10203, verb.arguments, ServiceName::NickServ);
  }
  if (verb.verb == "pass" || verb.verb == "register") {
    auto entry = confirm_password_entry(runtime, command, encoding);
    if (!entry.go_ahead) co_return std::move(entry.frames);
    std::optional<registry::SessionSnapshot> sender;
    if (verb.verb == "register") {
      auto snapshot = runtime.registry->snapshot_session(*command.session);
      if (!snapshot || !*snapshot) co_return std::move(entry.frames);
      sender = std::move(**snapshot);
      const auto level = sender->identity().level;
      if (level == registry::kLevelLeech || (level == registry::kLevelUser && !context.allow_register)) {
        ReplyList refusal(runtime, ServiceName::NickServ, encoding);
        refusal.add(texts::render_permission_denied_body_bytes);
        for (auto& frame : refusal.take()) entry.frames.push_back(std::move(frame));
        co_return std::move(entry.frames);
      }
    }
    auto outcome = co_await change_password_nested(context, command, entry.password, entry.frames);
    if (outcome == CommandOutcome::FailedWithoutReply) co_return CommandOutcome::FailedWithoutReply;
    if (sender && !sender->identity().account_id) {
      auto name = protocol::encode_text(sender->identity().nick, encoding);
      if (name) {
        // An online-user registration of the own nick: the account takes the
        // session's level and the password it holds now.
        SessionCommand request;
        request.session = command.session;
        request.encoding = command.encoding;
        request.message = protocol::Message{10200, std::move(*name)};
        ActorIdentity actor{features::CommandActor::local(*command.session), sender->identity().nick.str(),
                            sender->identity().level, std::nullopt};
        auto privileged = make_privileged_command(features::clone_command_runtime(runtime), std::move(actor), request);
        // The linked servers get the verb's arguments, as with the password
        // changes (701, 753).
        privileged.relayed_payload = verb.arguments;
        auto registered = co_await features::register_user_account(std::move(privileged),
            features::ServerTextSource(features::ServiceNick::NickServ));
        for (auto& frame : registered.replies) entry.frames.push_back(std::move(frame));
      }
    }
    co_return std::move(entry.frames);
  }
  co_return features::nickserv_fallback_reply(runtime, command.message, encoding);
}

runtime::Awaitable<session_command::CommandEnd> interpret_msgserv(ServiceInterpreterContext context, SessionCommand command,
                                                     ServiceVerb verb, protocol::Encoding encoding) {
  const auto& runtime = context.runtime;
  ReplyList replies(runtime, ServiceName::MsgServ, encoding);
  const bool enabled = !runtime.settings || runtime.settings->message_service.load(std::memory_order_acquire);
  const features::ServerTextSource source = features::ServiceNick::MsgServ;
  if (!enabled) {
    replies.add(Key::MSGSERV_OFFLINE);
  } else if (verb.verb == "help") {
    add_help(replies, texts::collect_msgserv_help_lines(runtime.locale));
  } else if (command.session && (verb.verb == "read" || verb.verb == "readnew" || verb.verb == "readnew2")) {
    const auto mode = verb.verb == "read"      ? OfflineListMode::Every
                      : verb.verb == "readnew" ? OfflineListMode::UnreadLines
                                               : OfflineListMode::UnreadAsSent;
    replies.add_frames(co_await deliver_offline_message_list(runtime, *command.session, source, mode, encoding));
  } else if (command.session && verb.verb == "write") {
    replies.add_frames(co_await run_msgserv_write(runtime, *command.session, verb.arguments, source, encoding));
  } else if (command.session && verb.verb == "delete") {
    replies.add_frames(co_await run_msgserv_delete(runtime, *command.session, verb.arguments, source, encoding));
  } else if (command.session && verb.verb == "pass") {
    const std::string_view arguments = verb.arguments.view();
    auto fields = protocol::split_fields(arguments);
    if (fields.empty()) {
      replies.add(texts::render_wrong_number_of_arguments_bytes);
    } else {
      auto password = fields[0].in(verb.arguments);
      auto changed = co_await change_own_password(runtime, *command.session, password, encoding);
      if (changed.kind == OwnPasswordChange::Kind::Changed) {
        co_await relay_password_change(runtime, changed.name, password, encoding);
        replies.add(texts::render_msgserv_password_changed_bytes);
      } else if (changed.kind == OwnPasswordChange::Kind::Refused && changed.reply && context.password_refusal) {
        replies.add_frames({*context.password_refusal});
      }
    }
  } else if (command.session && verb.verb == "clear") {
    replies.add_frames(co_await run_msgserv_clear(runtime, *command.session, verb.arguments, encoding));
  } else if (verb.verb != "read" && verb.verb != "readnew" && verb.verb != "readnew2" && verb.verb != "write" &&
             verb.verb != "delete" && verb.verb != "clear" && verb.verb != "pass") {
    replies.add(Key::MSGSERV_INVALID_COMMAND, {{"verb", verb.verb}});
  }
  co_return replies.take();
}

}  // namespace

ServiceVerb read_service_verb(const protocol::SharedBytes& payload, protocol::Encoding encoding) {
  ServiceVerb verb{"help", {}};
  const std::string_view bytes = payload.view();
  auto fields = protocol::split_fields(bytes);
  if (fields.size() >= 2) {
    if (auto decoded = protocol::decode_text(fields[1].in(bytes), encoding)) {
      auto lowered = support::lowercase_utf8(*decoded);
      verb.verb = lowered ? std::move(*lowered) : std::move(*decoded);
    }
  }
  if (auto rest = protocol::locate_field(bytes, 2)) {
    verb.arguments = payload.slice(rest->start, rest->size());
  }
  return verb;
}

runtime::Awaitable<session_command::CommandEnd> interpret_service_message(ServiceInterpreterContext context,
                                                            SessionCommand command, ServiceName service) {
  const protocol::Encoding encoding = command.encoding;
  ServiceVerb verb = read_service_verb(command.message.payload, encoding);
  switch (service) {
    case ServiceName::ChanServ: co_return co_await interpret_chanserv(context, std::move(command), std::move(verb), encoding);
    case ServiceName::OperServ: co_return co_await interpret_operserv(context, std::move(command), std::move(verb), encoding);
    case ServiceName::NickServ: co_return co_await interpret_nickserv(context, std::move(command), std::move(verb), encoding);
    case ServiceName::MsgServ: co_return co_await interpret_msgserv(context, std::move(command), std::move(verb), encoding);
  }
  co_return FrameList{};
}

}  // namespace brellix::features

namespace brellix::features {
namespace {

struct WordType {
  std::string_view word;
  std::uint16_t type;
};

constexpr WordType kChannelWords[] = {
    {"op", 10204},     {"deop", 10205},  {"ban", 422},     {"unban", 423},      {"banlist", 420},  {"banclear", 424},
    {"kick", 829},     {"drop", 10207},  {"mode", 10209},  {"clear", 820},      {"topic", 410},    {"limit", 826},
    {"level", 823},    {"voice", 10211}, {"unvoice", 10212}, {"wallop", 10208}, {"invite", 10210},
};

constexpr WordType kPrefixedChannelWords[] = {
    {"op", 10204},      {"deop", 10205},     {"kick", 829},       {"cban", 422},      {"cunban", 423},
    {"cbanlist", 420},  {"cbanclear", 424},  {"chanlevel", 823},  {"chanlimit", 826}, {"clearchan", 820},
};

constexpr WordType kAdminWords[] = {
    {"register", 10200}, {"nuke", 611},         {"muzzle", 622},       {"unmuzzle", 623}, {"cloak", 652},
    {"reconfig", 800},   {"config", 810},       {"redirect", 821},     {"cycle", 822},    {"usermode", 10203},
    {"um", 10203},       {"connect", 10100},    {"disconnect", 10101}, {"killserver", 10110},
    {"removeserver", 10111}, {"links", 10112},  {"stats", 10115},      {"whowas", 10121}, {"restart", 8104},
    {"block", 8105},     {"unblock", 8106},     {"blocklist", 8107},
};

template <std::size_t N>
std::optional<std::uint16_t> exact_lookup(const WordType (&table)[N], std::string_view word) {
  for (const auto& row : table) {
    if (row.word == word) return row.type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> channel_command_type(std::string_view word) { return exact_lookup(kChannelWords, word); }

std::optional<std::uint16_t> prefixed_channel_command_type(std::string_view word) {
  return exact_lookup(kPrefixedChannelWords, word);
}

std::optional<std::uint16_t> admin_command_type(std::string_view word) { return exact_lookup(kAdminWords, word); }

registry::EncodedFrames nickserv_fallback_reply(const CommandRuntime& runtime, const protocol::Message& message,
                                                protocol::Encoding encoding) {
  auto payload = message.payload.view();
  auto fields = protocol::split_fields(payload);
  std::string verb = "help";
  if (fields.size() >= 2) {
    if (auto decoded = protocol::decode_text(fields[1].in(payload), encoding)) verb = std::move(*decoded);
  }
  if (auto lowered = support::lowercase_utf8(verb)) verb = std::move(*lowered);

  registry::EncodedFrames frames;
  const ServerTextSource source = ServiceNick::NickServ;
  if (verb == "help") {
    for (auto key = static_cast<int>(texts::Key::NICKSERV_HELP_1); key <= static_cast<int>(texts::Key::NICKSERV_HELP_8);
         ++key) {
      auto line = texts::render_protocol_text(static_cast<texts::Key>(key), runtime.locale, {});
      auto bytes = texts::payload_of(protocol::encode_text(line, encoding));
      if (!bytes) continue;
      if (auto frame = build_server_text_frame(runtime, source, bytes->view(), encoding)) {
        frames.push_back(std::move(*frame));
      }
    }
    return frames;
  }
  const texts::TextParam params[] = {{"verb", verb}};
  auto text = texts::render_protocol_text(texts::Key::INVALID_COMMAND, runtime.locale, params);
  auto bytes = texts::payload_of(protocol::encode_text(text, encoding));
  if (!bytes) return frames;
  if (auto frame = build_server_text_frame(runtime, source, bytes->view(), encoding)) frames.push_back(std::move(*frame));
  return frames;
}

}  // namespace brellix::features
