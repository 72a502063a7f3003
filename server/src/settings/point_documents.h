// The point settings (section `points`): the point system switch, amounts and
// two share thresholds. Every key of every record is required; range checks
// belong to the points store. Plain data and pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/document_reader.h"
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

// Every key required, unknown keys refused, written with every key in order.
extern const DocumentShape kPointCountThresholdShape;
extern const DocumentShape kPointSizeThresholdShape;
extern const DocumentShape kPointBlockSettingsShape;
extern const DocumentShape kPointSettingsShape;

// Each document at the reader's position, object or array form.
DocumentResult<PointCountThreshold> deserialize_point_count_threshold(TextReader& reader);
DocumentResult<PointSizeThreshold> deserialize_point_size_threshold(TextReader& reader);
DocumentResult<PointBlockSettings> deserialize_point_block_settings(TextReader& reader);
DocumentResult<PointSettings> deserialize_point_settings(TextReader& reader);

// The same from a parsed value.
DocumentResult<PointCountThreshold> deserialize_point_count_threshold_value(const JsonValue& value);
DocumentResult<PointSizeThreshold> deserialize_point_size_threshold_value(const JsonValue& value);
DocumentResult<PointBlockSettings> deserialize_point_block_settings_value(const JsonValue& value);
DocumentResult<PointSettings> deserialize_point_settings_value(const JsonValue& value);

// The whole stored text of section `points`: the document, then only
// whitespace.
DocumentResult<PointSettings> read_point_settings_document(std::string_view text);
// Compact JSON, every key of every record in key order.
std::string write_point_settings(const PointSettings& settings);

}  // namespace brellix::settings
