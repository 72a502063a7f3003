#include "features/messaging/ignore_lists.h"

#include <string>
#include <utility>
#include <vector>

#include "features/command/notice_frames.h"
#include "features/command/query_commands.h"
#include "features/command/sender_check.h"
#include "protocol/frame.h"
#include "protocol/private_messages.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "registry/terminal_preferences.h"

namespace brellix::features {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<protocol::SharedBytes> frame_of(std::uint16_t type, std::string_view payload, std::uint64_t max_payload) {
  auto frame = protocol::encode_typed_frame(type, payload, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<protocol::SharedBytes> entry_frame(std::string_view name, protocol::Encoding encoding, std::uint64_t max_payload) {
  auto encoded = protocol::encode_text(name, encoding);
  if (!encoded) return std::nullopt;
  return frame_of(321, encoded->view(), max_payload);
}

}  // namespace

std::optional<registry::EncodedFrames> run_ignore_list_command(const CommandRuntime& runtime,
                                                               const registry::SessionKey& key, const IgnoreCommand& command,
                                                               protocol::Encoding encoding, std::uint16_t max_entries) {
  std::optional<registry::EncodedFrames> reply;
  auto& registry = *runtime.registry;
  const auto max_payload = runtime.max_payload;
  switch (command.kind) {
    case IgnoreCommandKind::Add:
    case IgnoreCommandKind::Remove: {
      auto name = protocol::decode_text(command.name.view(), encoding);
      if (!name) {
        // A name that does not decode: answered with nothing to write.
        reply.emplace();
        break;
      }
      const auto name_key = ascii_lower(*name);
      registry::RegistryResult<registry::IgnoreOutcome> outcome =
          std::unexpected(registry::SessionRegistryError::LockPoisoned);
      if (command.kind == IgnoreCommandKind::Add) {
        auto snapshot = registry.snapshot_session(key);
        if (!snapshot || !*snapshot) break;
        std::optional<std::uint64_t> limit;
        if ((*snapshot)->identity().level <= 1 && max_entries != 0) limit = max_entries;
        outcome = registry::add_ignored_name(registry, key, name_key, limit);
      } else {
        outcome = registry::remove_ignored_name(registry, key, name_key);
      }
      if (!outcome) break;
      std::uint16_t type = 0;
      switch (*outcome) {
        case registry::IgnoreOutcome::Added:
          type = 322;
          break;
        case registry::IgnoreOutcome::AlreadyIgnored:
          type = 325;
          break;
        case registry::IgnoreOutcome::LimitReached:
        case registry::IgnoreOutcome::NotIgnored:
          type = 324;
          break;
        case registry::IgnoreOutcome::Removed:
          type = 323;
          break;
      }
      if (auto frame = frame_of(type, command.name.view(), max_payload)) reply.emplace().push_back(std::move(*frame));
      break;
    }
    case IgnoreCommandKind::Clear: {
      auto removed = registry::clear_ignore_list(registry, key);
      if (!removed) break;
      if (auto frame = frame_of(326, std::to_string(*removed), max_payload)) reply.emplace().push_back(std::move(*frame));
      break;
    }
    case IgnoreCommandKind::List: {
      auto list = registry::ignore_list_of_session(registry, key);
      if (!list) break;
      const std::size_t count = *list ? (*list)->size() : 0;
      bool every_entry_fits = true;
      if (*list) {
        for (const auto& name : **list) every_entry_fits = every_entry_fits && entry_frame(name, encoding, max_payload);
      }
      if (!every_entry_fits) break;
      auto end = frame_of(320, std::to_string(count), max_payload);
      if (!end) break;
      // Every entry as the command saw the list, then the closing count.
      auto& frames = reply.emplace();
      if (*list) {
        frames.reserve(count + 1);
        for (const auto& name : **list) {
          if (auto frame = entry_frame(name, encoding, max_payload)) frames.push_back(std::move(*frame));
        }
      }
      frames.push_back(std::move(*end));
      break;
    }
  }
  return reply;
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

features::IgnoreCommandKind kind_of(protocol::IgnoreCommand::Kind kind) {
  switch (kind) {
    case protocol::IgnoreCommand::Kind::Add: return features::IgnoreCommandKind::Add;
    case protocol::IgnoreCommand::Kind::Remove: return features::IgnoreCommandKind::Remove;
    case protocol::IgnoreCommand::Kind::Clear: return features::IgnoreCommandKind::Clear;
    case protocol::IgnoreCommand::Kind::List: break;
  }
  return features::IgnoreCommandKind::List;
}

}  // namespace

CommandResult run_ignore_list(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const auto* parsed = command.parsed ? std::get_if<protocol::IgnoreCommand>(&*command.parsed) : nullptr;
  // A gone sender, or no request: nothing runs and no answer is sent.
  if (!parsed || !check_sender(runtime, command).live()) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  const auto& cell = execution.services.commands.max_ignore_list_entries;
  const std::uint16_t limit = cell->load(std::memory_order_relaxed);
  auto frames = features::run_ignore_list_command(
      runtime, *command.session, features::IgnoreCommand{kind_of(parsed->kind), parsed->payload}, command.encoding,
      limit);
  if (!frames) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  co_return std::move(*frames);
}

}  // namespace brellix::features
