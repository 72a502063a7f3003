// The point settings (section `points`): the point system switch, amounts and
// two share thresholds. Every key of every record is required; range checks
// belong to the points store. Plain data; safe from any thread.
#pragma once

#include <cstdint>

#include "settings/settings_enums.h"

namespace brellix::settings {

struct PointCountThreshold {
  bool enabled = false;
  std::uint64_t value = 0;  // number of shared files
  bool operator==(const PointCountThreshold&) const = default;
};

struct PointSizeThreshold {
  bool enabled = false;
  std::uint64_t value = 0;  // counted in `unit`
  PointSizeUnit unit = PointSizeUnit::Gb;
  bool operator==(const PointSizeThreshold&) const = default;
};

struct PointBlockSettings {
  PointCountThreshold share_count;
  PointSizeThreshold share_size;
  PointBlockCombination combination = PointBlockCombination::Or;
  bool operator==(const PointBlockSettings&) const = default;
};

struct PointSettings {
  bool enabled = false;
  std::int64_t initial_grant = 0;
  std::int64_t channel_message_credit = 0;
  std::int64_t accepted_search_cost = 0;
  std::int64_t transfer_requester_cost = 0;
  std::int64_t transfer_sharer_reward = 0;
  bool user_transfer_mod_plus_only = false;
  std::int64_t negative_limit = 0;
  PointBlockSettings search_block;
  PointBlockSettings browse_queue_block;
  bool operator==(const PointSettings&) const = default;
};

}  // namespace brellix::settings
