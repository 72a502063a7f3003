#include "settings/point_settings.h"

#include <nlohmann/json.hpp>

#include "settings/point_documents.h"
#include "settings/settings_enums.h"

namespace brellix::settings {

namespace {

using Json = nlohmann::json;

}  // namespace

PointSettings default_point_settings() {
  PointSettings s;
  s.enabled = true;
  s.initial_grant = 10;
  s.channel_message_credit = 7;
  s.accepted_search_cost = 1;
  s.transfer_requester_cost = 10;
  s.transfer_sharer_reward = 10;
  s.user_transfer_mod_plus_only = false;
  s.negative_limit = 0;
  s.search_block = {{false, 1000}, {false, 10, PointSizeUnit::Gb}, PointBlockCombination::Or};
  s.browse_queue_block = {{false, 1000}, {false, 20, PointSizeUnit::Gb},
                          PointBlockCombination::Or};
  return s;
}

bool point_settings_valid(const PointSettings& s) {
  return s.initial_grant >= 0 && s.channel_message_credit >= 0 && s.accepted_search_cost >= 0 &&
         s.transfer_requester_cost >= 0 && s.transfer_sharer_reward >= 0 && s.negative_limit >= 0 &&
         s.search_block.share_count.value != 0 && s.search_block.share_size.value != 0 &&
         s.browse_queue_block.share_count.value != 0 && s.browse_queue_block.share_size.value != 0;
}

std::string serialize_point_settings(const PointSettings& s) { return write_point_settings(s); }

std::optional<PointSettings> read_point_settings_text(std::string_view text) {
  auto settings = read_point_settings_document(text);
  if (!settings) return std::nullopt;
  return *settings;
}

std::optional<std::string> upgrade_points_settings_json(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  if (!value.contains("negativeLimit")) value["negativeLimit"] = default_point_settings().negative_limit;
  auto settings = deserialize_point_settings_value(value);
  if (!settings) return std::nullopt;
  return serialize_point_settings(*settings);
}

}  // namespace brellix::settings
