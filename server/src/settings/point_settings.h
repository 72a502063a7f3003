// The point settings document (settings section `points`): the built-in
// default text, its validity rule, the compact writer and the upgrade that
// gives an older stored document its `negativeLimit`.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/point_documents.h"

namespace brellix::settings {



// The built-in default document, 454 bytes, keys in writer order.
inline constexpr std::string_view kDefaultPointSettingsJson =
    R"({"enabled":true,"initialGrant":10,"channelMessageCredit":7,"acceptedSearchCost":1,"transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":false,"negativeLimit":0,"searchBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":10,"unit":"gb"},"combination":"or"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":20,"unit":"gb"},"combination":"or"}})";

PointSettings default_point_settings();

// The six counts at least 0 and the four threshold values non-zero, whether
// their thresholds are enabled or not.
bool point_settings_valid(const PointSettings& settings);

// Compact JSON, keys in declaration order.
std::string serialize_point_settings(const PointSettings& settings);

// Reads stored JSON text as the document: all ten keys required, no unknown
// key. nullopt when the text does not read.
std::optional<PointSettings> read_point_settings_text(std::string_view text);

// Adds "negativeLimit" (default 0) to a stored object that lacks it, reads
// the result as the document and writes it again. nullopt when the text is
// not a JSON object or does not read as the document.
std::optional<std::string> upgrade_points_settings_json(std::string_view text);

}  // namespace brellix::settings
