#include "points/point_settings.h"

#include <nlohmann/json.hpp>

#include "settings/settings_enums.h"

namespace brellix::points {

namespace {

using Json = nlohmann::json;

// Strict reading of the document from a parsed value: exactly the keys of
// the record, each of its type.
bool read_bool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_signed(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  return false;
}

bool read_unsigned(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

bool has_only(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

template <typename E>
bool read_word(const Json& object, const char* key, E& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  auto parsed = settings::match_word<E>(it->get_ref<const std::string&>());
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool read_block(const Json& value, settings::PointBlockSettings& out) {
  if (!has_only(value, {"shareCount", "shareSize", "combination"})) return false;
  const Json& count = value["shareCount"];
  const Json& size = value["shareSize"];
  return has_only(count, {"enabled", "value"}) && read_bool(count, "enabled", out.share_count.enabled) &&
         read_unsigned(count, "value", out.share_count.value) && has_only(size, {"enabled", "value", "unit"}) &&
         read_bool(size, "enabled", out.share_size.enabled) && read_unsigned(size, "value", out.share_size.value) &&
         read_word(size, "unit", out.share_size.unit) && read_word(value, "combination", out.combination);
}

std::optional<PointSettings> read_value(const Json& value) {
  if (!has_only(value, {"enabled", "initialGrant", "channelMessageCredit", "acceptedSearchCost",
                        "transferRequesterCost", "transferSharerReward", "userTransferModPlusOnly",
                        "negativeLimit", "searchBlock", "browseQueueBlock"})) {
    return std::nullopt;
  }
  PointSettings s;
  if (!read_bool(value, "enabled", s.enabled) || !read_signed(value, "initialGrant", s.initial_grant) ||
      !read_signed(value, "channelMessageCredit", s.channel_message_credit) ||
      !read_signed(value, "acceptedSearchCost", s.accepted_search_cost) ||
      !read_signed(value, "transferRequesterCost", s.transfer_requester_cost) ||
      !read_signed(value, "transferSharerReward", s.transfer_sharer_reward) ||
      !read_bool(value, "userTransferModPlusOnly", s.user_transfer_mod_plus_only) ||
      !read_signed(value, "negativeLimit", s.negative_limit) ||
      !read_block(value["searchBlock"], s.search_block) ||
      !read_block(value["browseQueueBlock"], s.browse_queue_block)) {
    return std::nullopt;
  }
  return s;
}

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void write_block(std::string& out, const settings::PointBlockSettings& block) {
  out += R"({"shareCount":{"enabled":)";
  out += block.share_count.enabled ? "true" : "false";
  out += R"(,"value":)";
  out += std::to_string(block.share_count.value);
  out += R"(},"shareSize":{"enabled":)";
  out += block.share_size.enabled ? "true" : "false";
  out += R"(,"value":)";
  out += std::to_string(block.share_size.value);
  out += R"(,"unit":")";
  out += settings::word(block.share_size.unit);
  out += R"("},"combination":")";
  out += settings::word(block.combination);
  out += R"("})";
}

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
  s.search_block = {{false, 1000}, {false, 10, settings::PointSizeUnit::Gb}, settings::PointBlockCombination::Or};
  s.browse_queue_block = {{false, 1000}, {false, 20, settings::PointSizeUnit::Gb},
                          settings::PointBlockCombination::Or};
  return s;
}

bool point_settings_valid(const PointSettings& s) {
  return s.initial_grant >= 0 && s.channel_message_credit >= 0 && s.accepted_search_cost >= 0 &&
         s.transfer_requester_cost >= 0 && s.transfer_sharer_reward >= 0 && s.negative_limit >= 0 &&
         s.search_block.share_count.value != 0 && s.search_block.share_size.value != 0 &&
         s.browse_queue_block.share_count.value != 0 && s.browse_queue_block.share_size.value != 0;
}

std::string serialize_point_settings(const PointSettings& s) {
  std::string out;
  out.reserve(kDefaultPointSettingsJson.size() + 16);
  out += R"({"enabled":)";
  out += s.enabled ? "true" : "false";
  out += R"(,"initialGrant":)" + std::to_string(s.initial_grant);
  out += R"(,"channelMessageCredit":)" + std::to_string(s.channel_message_credit);
  out += R"(,"acceptedSearchCost":)" + std::to_string(s.accepted_search_cost);
  out += R"(,"transferRequesterCost":)" + std::to_string(s.transfer_requester_cost);
  out += R"(,"transferSharerReward":)" + std::to_string(s.transfer_sharer_reward);
  out += R"(,"userTransferModPlusOnly":)";
  out += s.user_transfer_mod_plus_only ? "true" : "false";
  out += R"(,"negativeLimit":)" + std::to_string(s.negative_limit);
  out += R"(,"searchBlock":)";
  write_block(out, s.search_block);
  out += R"(,"browseQueueBlock":)";
  write_block(out, s.browse_queue_block);
  out += '}';
  return out;
}

std::optional<PointSettings> read_point_settings_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::nullopt;
  return read_value(*value);
}

std::optional<std::string> upgrade_points_settings_json(std::string_view text) {
  auto value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  if (!value->contains("negativeLimit")) (*value)["negativeLimit"] = default_point_settings().negative_limit;
  auto settings = read_value(*value);
  if (!settings) return std::nullopt;
  return serialize_point_settings(*settings);
}

}  // namespace brellix::points
