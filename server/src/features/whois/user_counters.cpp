#include "features/whois/user_counters.h"

#include <string>

#include "features/channels/channels.h"
#include "features/command/notice_frames.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"

namespace brellix::features {

std::optional<protocol::SharedBytes> build_user_counters_frame(const CommandRuntime& runtime, std::string_view name,
                                                               const std::array<std::int64_t, 4>& numbers,
                                                               protocol::Encoding encoding) {
  auto encoded = protocol::encode_text(name, encoding);
  if (!encoded) return std::nullopt;
  std::string payload(encoded->view());
  for (auto number : numbers) {
    payload.push_back(' ');
    payload += std::to_string(number);
  }
  auto frame = protocol::encode_typed_frame(8113, payload, runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::expected<registry::EncodedFrames, RegistryFailure> answer_user_counters_query(
    const CommandRuntime& runtime, registry::RemoteUserTable* remote_users, std::string_view name_bytes,
    protocol::Encoding encoding, bool error_excluded) {
  auto decoded = protocol::decode_text(name_bytes, encoding);
  if (decoded && runtime.registry) {
    const auto& name = *decoded;
    auto local = runtime.registry->snapshot_session_by_name(registry::name_key(name));
    if (!local) return std::unexpected(RegistryFailure{});
    if (*local) {
      const auto& counters = *(*local)->login.transfers;
      auto optional_or_unknown = [](const std::optional<std::uint16_t>& value) -> std::int64_t {
        return value ? static_cast<std::int64_t>(*value) : -1;
      };
      const std::array<std::int64_t, 4> numbers{static_cast<std::int64_t>(counters.downloads),
                                                static_cast<std::int64_t>(counters.uploads),
                                                optional_or_unknown(counters.reported_value_a),
                                                optional_or_unknown(counters.reported_value_b)};
      // The answer names the user as registered, whatever case the asker typed.
      auto frame = build_user_counters_frame(runtime, (*local)->identity().nick, numbers, encoding);
      if (!frame) return std::unexpected(RegistryFailure{});
      return registry::EncodedFrames{std::move(*frame)};
    }
    if (remote_users) {
      auto remote = remote_users->lookup_remote_user(name);
      if (!remote) return std::unexpected(RegistryFailure{});
      if (*remote) {
        const auto& record = **remote;
        const std::array<std::int64_t, 4> numbers{record.downloads, record.uploads, record.reported_value_a,
                                                  record.reported_value_b};
        if (auto frame = build_user_counters_frame(runtime, record.nick, numbers, encoding)) {
          return registry::EncodedFrames{std::move(*frame)};
        }
        return std::unexpected(RegistryFailure{});
      }
    }
  }
  if (error_excluded) return registry::EncodedFrames{};
  const std::string shown = decoded ? *decoded : std::string(name_bytes);
  auto notice = build_offline_notice_frames(runtime, shown, encoding, false);
  if (notice.empty()) return std::unexpected(RegistryFailure{});
  return notice;
}

}  // namespace brellix::features
