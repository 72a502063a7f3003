// The server-wide ban family: ban (612, 8116), unban (614) and change ban
// (8117) for a session's command, the operator console, a linked server's
// relayed command and the administration API; with the ban-family text
// helpers. The store runs on the blocking pool under the login-
// authentication worker limit; notices go to the MBAN category; changes are
// relayed to linked servers. One task; no lock across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "registry/terminal_egress.h"
#include "protocol/text_payload.h"

namespace brellix::registry {
struct BanRow;
}

namespace brellix::features {

inline constexpr std::uint32_t kCategoryMban = 0x10;

struct BanCommandRequest {
  std::string actor_name;
  std::string payload;  // decoded text
  CommandRuntime runtime;
  std::uint64_t default_timeout = 0;
  std::uint16_t message_type = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool relayed = false;
};

struct BanCommandResult {
  bool applied = false;
  registry::EncodedFrames replies;
};

runtime::Awaitable<BanCommandResult> run_ban_command(BanCommandRequest request);

// Removes the bans whose expiry has passed and tells the operators who
// follow ban notices of each (the ban expiry job, and a ban before it adds).
runtime::Awaitable<void> lift_expired_bans(CommandRuntime runtime, std::uint64_t now_unix);
// The same notices for bans that another path has already removed.
void announce_expired_bans(const CommandRuntime& runtime, const std::vector<registry::BanRow>& removed,
                           std::uint64_t now_unix);

// "YYYY-MM-DDTHH:MM:SSZ"; beyond the year 9999 the text of 0.
std::string format_unix_time(std::uint64_t seconds);
// Field n to the end under the quoting rules; empty without field n.
std::string payload_tail_from_field(std::string_view payload, std::size_t n);
// A whole signed 32-bit decimal, else the default.
std::int64_t parse_i32_or_default(std::optional<std::string_view> text, std::int64_t fallback);
std::string ban_link_payload(std::string_view target, std::int64_t timeout, std::string_view reason);
std::string changeban_link_payload(std::string_view target, std::uint64_t expiry, std::string_view reason);
// "user!address", lower-cased, "*" for a missing or starred side.
std::string parse_ban_target(std::string_view target);
std::pair<std::string_view, std::string_view> split_ban_target(std::string_view target);

// The administration ban and unban, as the console user.
runtime::Awaitable<std::expected<void, AdminActionError>> admin_ban(CommandRuntime runtime, std::string target,
                                                                    std::string reason,
                                                                    std::optional<std::int64_t> timeout,
                                                                    std::uint64_t default_timeout);
runtime::Awaitable<std::expected<void, AdminActionError>> admin_unban(CommandRuntime runtime, std::string target,
                                                                      std::string comment);

}  // namespace brellix::features
