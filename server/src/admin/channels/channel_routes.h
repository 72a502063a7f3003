// The channel pages of the management API: the channel row of the paged
// list, the payload measures that keep a channel's topic and message of the
// day within one OpenNap frame, and the routes that register, change and
// unregister channels and replace a registered channel's message of the day.
// The store work runs through the management backend, one job each on the
// blocking pool; these routes record no audit event.
// Pure helpers are safe from any thread; handlers run one request per task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http/router.h"
#include "admin/management/list_pages.h"
#include "admin/management/management_routes.h"
#include "channels/channel_operations.h"
#include "channels/channel_views.h"
#include "protocol/text_payload.h"

namespace brellix::admin {

// One measure of a text in one encoding (raw: UTF-8, else CP932); none when
// it cannot be measured in that encoding.
using PayloadMeasure = std::function<std::optional<std::uint64_t>(protocol::Encoding encoding)>;

// The payload of the channel-topic frame (410): name and topic joined by one
// space.
std::optional<std::uint64_t> measure_channel_topic_payload(std::string_view name, std::string_view topic, protocol::Encoding encoding);
// The largest payload among the frames that carry the message of the day to
// the channel's members, one line each; none when no line makes a frame.
std::optional<std::uint64_t> measure_channel_motd_payload(std::string_view name, std::string_view motd, protocol::Encoding encoding);
// The larger of the CP932 and the UTF-8 measure; none when neither gives one.
std::optional<std::uint64_t> largest_payload(const PayloadMeasure& measure);

// 400 invalid_channel, 409 channel_exists, 404 channel_not_found,
// 409 too_many_channels, 409 channel_conflict, 503 channel_unavailable.
http::Response channel_error_response(channels::ChannelAdminError error);

// A row of the channel list (JSON object text, keys in their fixed order).
struct ChannelRowContext {
  std::string_view required_level_name;
  std::uint64_t payload_limit = 0;
};
std::string write_channel_row(const channels::ChannelPageEntry& row, const ChannelRowContext& context);
// The list route's job: a page of the channels, their rows written.
PageJob channel_page_job(std::shared_ptr<const features::ManagementBackend> backend);
// "leech", "user", "moderator", "admin", "elite" for levels 0 to 4; "elite"
// from 5 up.
std::string_view channel_level_word(std::uint8_t level);

// POST, PUT and DELETE /api/v1/admin/channels/registered, and
// PUT /api/v1/admin/channels/{id}/motd.
void add_registered_channel_routes(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
