// The record of one local user as a server link sees it, and the answers of
// the changes that reach linked servers (link speed, data port). Plain
// values; safe to copy to any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "registry/terminal.h"

namespace brellix::registry {

struct LinkUserRecord {
  UserLevel level = 0;
  std::string nick;
  std::string client_info;
  bool login_value_present = false;
  std::uint32_t login_value = 0;
  std::string password_text;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t total_uploads = 0;
  std::uint64_t total_downloads = 0;
  std::int64_t reported_value_a = -1;
  std::int64_t reported_value_b = -1;
  std::uint64_t share_count = 0;
  std::uint64_t extra = 0;
  std::uint16_t data_port = 0;
  bool registered = false;
  AccountId account_id{};
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};

// Speed changes: the user's fresh record, unchanged, or absent.
struct SpeedUnchanged {};
struct SpeedTargetAbsent {};
using SpeedChangeOutcome = std::variant<LinkUserRecord, SpeedUnchanged, SpeedTargetAbsent>;

// A data-port change: `changed` with the target's nick, or unchanged.
struct DataPortChange {
  bool changed = false;
  std::string nick;
};

}  // namespace brellix::registry
