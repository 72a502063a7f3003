#include "settings/point_documents.h"

#include <array>

#include "settings/settings_enums_reader.h"

namespace brellix::settings {

namespace {

constexpr Presence kRequired = Presence::Required;

constexpr std::array kCountFields{
    field<&PointCountThreshold::enabled>("enabled", kRequired),
    field<&PointCountThreshold::value>("value", kRequired),
};

constexpr std::array kSizeFields{
    field<&PointSizeThreshold::enabled>("enabled", kRequired),
    field<&PointSizeThreshold::value>("value", kRequired),
    field<&PointSizeThreshold::unit>("unit", kRequired),
};

using CountCodec = NamedDocumentCodec<PointCountThreshold, kPointCountThresholdShape, &deserialize_point_count_threshold,
                                      &deserialize_point_count_threshold_value>;
using SizeCodec = NamedDocumentCodec<PointSizeThreshold, kPointSizeThresholdShape, &deserialize_point_size_threshold,
                                     &deserialize_point_size_threshold_value>;
using BlockCodec = NamedDocumentCodec<PointBlockSettings, kPointBlockSettingsShape, &deserialize_point_block_settings,
                                      &deserialize_point_block_settings_value>;

constexpr std::array kBlockFields{
    field<&PointBlockSettings::share_count, CountCodec>("shareCount", kRequired),
    field<&PointBlockSettings::share_size, SizeCodec>("shareSize", kRequired),
    field<&PointBlockSettings::combination>("combination", kRequired),
};

constexpr std::array kSettingsFields{
    field<&PointSettings::enabled>("enabled", kRequired),
    field<&PointSettings::initial_grant>("initialGrant", kRequired),
    field<&PointSettings::channel_message_credit>("channelMessageCredit", kRequired),
    field<&PointSettings::accepted_search_cost>("acceptedSearchCost", kRequired),
    field<&PointSettings::transfer_requester_cost>("transferRequesterCost", kRequired),
    field<&PointSettings::transfer_sharer_reward>("transferSharerReward", kRequired),
    field<&PointSettings::user_transfer_mod_plus_only>("userTransferModPlusOnly", kRequired),
    field<&PointSettings::negative_limit>("negativeLimit", kRequired),
    field<&PointSettings::search_block, BlockCodec>("searchBlock", kRequired),
    field<&PointSettings::browse_queue_block, BlockCodec>("browseQueueBlock", kRequired),
};

}  // namespace

const DocumentShape kPointCountThresholdShape{"PointCountThreshold", kCountFields, {}, UnknownKeys::Refuse};
const DocumentShape kPointSizeThresholdShape{"PointSizeThreshold", kSizeFields, {}, UnknownKeys::Refuse};
const DocumentShape kPointBlockSettingsShape{"PointBlockSettings", kBlockFields, {}, UnknownKeys::Refuse};
const DocumentShape kPointSettingsShape{"PointSettings", kSettingsFields, {}, UnknownKeys::Refuse};

DocumentResult<PointCountThreshold> deserialize_point_count_threshold(TextReader& reader) {
  return read_document_text_as<PointCountThreshold>(reader, kPointCountThresholdShape);
}
DocumentResult<PointSizeThreshold> deserialize_point_size_threshold(TextReader& reader) {
  return read_document_text_as<PointSizeThreshold>(reader, kPointSizeThresholdShape);
}
DocumentResult<PointBlockSettings> deserialize_point_block_settings(TextReader& reader) {
  return read_document_text_as<PointBlockSettings>(reader, kPointBlockSettingsShape);
}
DocumentResult<PointSettings> deserialize_point_settings(TextReader& reader) {
  return read_document_text_as<PointSettings>(reader, kPointSettingsShape);
}

DocumentResult<PointCountThreshold> deserialize_point_count_threshold_value(const JsonValue& value) {
  return read_document_from_value<PointCountThreshold>(value, kPointCountThresholdShape);
}
DocumentResult<PointSizeThreshold> deserialize_point_size_threshold_value(const JsonValue& value) {
  return read_document_from_value<PointSizeThreshold>(value, kPointSizeThresholdShape);
}
DocumentResult<PointBlockSettings> deserialize_point_block_settings_value(const JsonValue& value) {
  return read_document_from_value<PointBlockSettings>(value, kPointBlockSettingsShape);
}
DocumentResult<PointSettings> deserialize_point_settings_value(const JsonValue& value) {
  return read_document_from_value<PointSettings>(value, kPointSettingsShape);
}

DocumentResult<PointSettings> read_point_settings_document(std::string_view text) {
  return read_document_from_text<PointSettings>(text, kPointSettingsShape);
}

std::string write_point_settings(const PointSettings& settings) {
  return write_document_text(kPointSettingsShape, settings);
}

}  // namespace brellix::settings
