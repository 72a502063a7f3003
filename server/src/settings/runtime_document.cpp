#include "settings/runtime_document.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace brellix::settings {

// --- Defaults ---------------------------------------------------------------

std::string default_admin_role_label() { return "Admin"; }
std::string default_login_message_sender() { return "LoginIMBot"; }
std::string default_announcement_sender() { return "Announcement"; }
// The update-check service; its host is a deployment setting of ours.
std::string default_update_check_endpoint() { return "https://brellix.app/api/v1/check"; }
std::vector<std::uint16_t> default_blocked_transfer_ports() { return {6699, 7743}; }
std::vector<std::uint16_t> default_trap_ports() { return {8888, 8875, 7743}; }
RoleLabelSet default_role_display_names() {
  return {"Leech", "User", "Moderator", "Admin", "Elite", "Console"};
}

// --- IPv4 addresses ---------------------------------------------------------

std::optional<Ipv4Address> parse_ipv4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4Address address;
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view digits = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part == 4 || digits.empty() || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address.octets[part++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return address;
}

std::string format_ipv4_address(const Ipv4Address& address) {
  std::string out;
  for (std::size_t i = 0; i < address.octets.size(); ++i) {
    if (i != 0) out.push_back('.');
    out.append(std::to_string(address.octets[i]));
  }
  return out;
}

namespace {

constexpr std::string_view kIpv4Expected = "IPv4 address";
constexpr std::string_view kIpv4Syntax = "invalid IPv4 address syntax";

struct Ipv4Codec {
  using Type = Ipv4Address;
  static Status read_text(TextReader& reader, Ipv4Address& out) {
    if (reader.peek_token() != '"') return std::unexpected(reader.invalid_type_next(kIpv4Expected));
    std::string text;
    if (Status s = reader.read_string(text); !s) return s;
    auto address = parse_ipv4_address(text);
    if (!address) return std::unexpected(reader.error_at_last(std::string(kIpv4Syntax)));
    out = *address;
    return {};
  }
  static Status read_value(const JsonValue& value, Ipv4Address& out) {
    if (!value.is_string()) return std::unexpected(value_invalid_type(value, kIpv4Expected));
    auto address = parse_ipv4_address(value.get_ref<const std::string&>());
    if (!address) return std::unexpected(value_error(std::string(kIpv4Syntax)));
    out = *address;
    return {};
  }
  static void write(JsonTextWriter& writer, const Ipv4Address& value) {
    writer.string_value(format_ipv4_address(value));
  }
};

// `roleDisplayNames`: a list of exactly six texts.
struct RoleLabelSetCodec {
  using Type = RoleLabelSet;
  static constexpr std::string_view kExpected = "an array of length 6";

  static std::string short_message(std::size_t n) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(kExpected);
  }
  static Status read_text(TextReader& reader, RoleLabelSet& out) {
    if (reader.peek_token() != '[') return std::unexpected(reader.invalid_type_next(kExpected));
    if (Status s = reader.enter_container(); !s) return s;
    for (std::size_t i = 0; i < out.size(); ++i) {
      bool has_element = false;
      if (Status s = reader.next_element(i == 0, has_element); !s) return s;
      if (!has_element) return std::unexpected(reader.error_at_last(short_message(i)));
      if (Status s = TextCodec::read_text(reader, out[i]); !s) return s;
    }
    if (Status s = reader.end_fixed_list(); !s) return s;
    reader.leave_container();
    return {};
  }
  static Status read_value(const JsonValue& value, RoleLabelSet& out) {
    if (!value.is_array()) return std::unexpected(value_invalid_type(value, kExpected));
    const std::size_t size = value.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i >= size) return std::unexpected(value_error(short_message(size)));
      if (Status s = TextCodec::read_value(value[i], out[i]); !s) return s;
    }
    if (size > out.size()) {
      return std::unexpected(
          value_error("invalid length " + std::to_string(size) + ", expected fewer elements in array"));
    }
    return {};
  }
  static void write(JsonTextWriter& writer, const RoleLabelSet& value) {
    writer.begin_array();
    for (const auto& label : value) writer.string_value(label);
    writer.end_array();
  }
};

struct CommonPasswordCodec {
  using Type = CommonEntrancePasswordDocument;
  static Status read_text(TextReader& reader, CommonEntrancePasswordDocument& out) {
    auto document = deserialize_common_password_document(reader);
    if (!document) return std::unexpected(std::move(document).error());
    out = std::move(*document);
    return {};
  }
  static Status read_value(const JsonValue& value, CommonEntrancePasswordDocument& out) {
    auto document = read_common_password_value(value);
    if (!document) return std::unexpected(std::move(document).error());
    out = std::move(*document);
    return {};
  }
  static void write(JsonTextWriter& writer, const CommonEntrancePasswordDocument& value) {
    write_common_password_document(writer, value);
  }
};

using R = RuntimeDocument;
constexpr Presence kRequired = Presence::Required;
constexpr Presence kDefaulted = Presence::Defaulted;

constexpr FieldSpec retired(FieldSpec spec) {
  spec.write_rule = WriteRule::Never;
  return spec;
}

constexpr FieldSpec kFields[kRuntimeDocumentFieldCount] = {
    field<&R::server_fqdn>("serverFqdn", kRequired),
    field<&R::max_sessions, UsizeCodec>("maxSessions", kRequired),
    field<&R::max_payload, UsizeCodec>("maxPayload", kRequired),
    field<&R::login_timeout_millis>("loginTimeoutMillis", kRequired),
    field<&R::max_connections_per_ip>("maxConnectionsPerIp"),
    retired(field<&R::connection_limit_exceptions>("connectionLimitExceptions")),
    field<&R::max_new_logins_per_minute>("maxNewLoginsPerMinute"),
    field<&R::max_new_logins_per_second>("maxNewLoginsPerSecond", kDefaulted, WriteRule::IfValue),
    field<&R::reconnect_cooldown_enabled>("reconnectCooldownEnabled"),
    field<&R::console_username>("consoleUsername"),
    field<&R::console_speed>("consoleSpeed"),
    field<&R::protocol_locale>("protocolLocale", kRequired),
    field<&R::allow_unregistered>("allowUnregistered", kRequired),
    field<&R::common_password, CommonPasswordCodec>("commonPassword", kRequired),
    field<&R::retained_common_password_hash>("retainedCommonPasswordHash"),
    field<&R::unregistered_level>("unregisteredLevel", kRequired),
    field<&R::login_notice_enabled>("loginNoticeEnabled"),
    field<&R::login_message_sender>("loginMessageSender"),
    field<&R::login_notice_body>("loginNoticeBody"),
    field<&R::motd>("motd"),
    field<&R::max_ignore_list_entries>("maxIgnoreListEntries"),
    field<&R::max_hotlist_entries>("maxHotlistEntries"),
    field<&R::show_operators>("showOperators"),
    field<&R::old_op_say>("oldOpSay"),
    field<&R::force_invite_command>("forceInviteCommand", kDefaulted, WriteRule::IfValue),
    retired(field<&R::force_invite_mod_only>("forceInviteModOnly")),
    field<&R::invite_aliases>("inviteAliases", kDefaulted, WriteRule::Never),
    field<&R::invite_alias>("inviteAlias", kDefaulted, WriteRule::IfValue),
    field<&R::search_default_results>("searchDefaultResults"),
    field<&R::search_owner_result_cap>("searchOwnerResultCap"),
    field<&R::remote_search_enabled>("remoteSearchEnabled"),
    field<&R::remote_search_max_results>("remoteSearchMaxResults"),
    field<&R::combined_query_rate_limit>("combinedQueryRateLimit"),
    field<&R::browse_max_results>("browseMaxResults"),
    field<&R::remote_browse_max_results>("remoteBrowseMaxResults"),
    field<&R::client_block_rules, ListCodec<ClientBlockRuleCodec>>("clientBlockRules"),
    field<&R::retention_days>("retentionDays"),
    field<&R::update_check_enabled>("updateCheckEnabled"),
    field<&R::update_check_endpoint>("updateCheckEndpoint"),
    retired(field<&R::port_verification_endpoint>("portVerificationEndpoint")),
    field<&R::chat_timestamp>("chatTimestamp"),
    field<&R::channel_log_enabled>("channelLogEnabled"),
    field<&R::channel_log_retention_days>("channelLogRetentionDays"),
    field<&R::private_message_byte_limit>("privateMessageByteLimit"),
    field<&R::default_ban_timeout_secs>("defaultBanTimeoutSecs"),
    field<&R::enable_msgserv>("enableMsgserv"),
    field<&R::password_minimum_length_enabled>("passwordMinimumLengthEnabled"),
    field<&R::password_minimum_length>("passwordMinimumLength"),
    retired(field<&R::password_denylist_enabled>("passwordDenylistEnabled")),
    field<&R::user_id_blacklist_enabled>("userIdBlacklistEnabled"),
    field<&R::filename_blocklist_enabled>("filenameBlocklistEnabled"),
    field<&R::extended_report_enabled>("extendedReportEnabled"),
    field<&R::extended_report_port>("extendedReportPort"),
    field<&R::extended_report_hide_small_or_hub>("extendedReportHideSmallOrHub"),
    field<&R::extended_report_true_stats>("extendedReportTrueStats"),
    field<&R::display_name>("displayName"),
    retired(field<&R::guild_abbreviation>("guildAbbreviation")),
    field<&R::startup_browser_enabled>("startupBrowserEnabled"),
    field<&R::upnp_enabled>("upnpEnabled"),
    field<&R::protocol_language_name>("protocolLanguageName"),
    field<&R::listall_for_users>("listallForUsers"),
    retired(field<&R::restrict_outgoing_links>("restrictOutgoingLinks")),
    retired(field<&R::outgoing_link_allowlist>("outgoingLinkAllowlist")),
    field<&R::transfer_request_limit_enabled>("transferRequestLimitEnabled"),
    field<&R::transfer_request_window_minutes>("transferRequestWindowMinutes"),
    field<&R::transfer_request_count>("transferRequestCount"),
    field<&R::transfer_request_block_duration>("transferRequestBlockDuration"),
    field<&R::transfer_request_block_unit>("transferRequestBlockUnit"),
    field<&R::transfer_request_block_method>("transferRequestBlockMethod"),
    field<&R::transfer_request_ban_minutes>("transferRequestBanMinutes"),
    field<&R::share_per_user_cap>("sharePerUserCap"),
    field<&R::share_server_total_cap>("shareServerTotalCap"),
    field<&R::share_search_paused>("shareSearchPaused"),
    field<&R::channel_rtf_enabled>("channelRtfEnabled"),
    field<&R::prepend_channel_hash>("prependChannelHash"),
    field<&R::keyword_file_autojoin_enabled>("keywordFileAutojoinEnabled"),
    field<&R::keyword_file_autojoin_prefix>("keywordFileAutojoinPrefix"),
    field<&R::force_enter, ForceEnterSettingsCodec>("forceEnter"),
    field<&R::consent, ConsentDocumentCodec>("consent"),
    field<&R::local2global_moderator_only>("local2globalModeratorOnly"),
    field<&R::local2global_external_address, OptionalCodec<Ipv4Codec>>("local2globalExternalAddress"),
    field<&R::leech_history_persistence>("leechHistoryPersistence"),
    field<&R::announcement_enabled>("announcementEnabled", kRequired),
    field<&R::announcement_interval_days>("announcementIntervalDays"),
    field<&R::announcement_max_deliveries>("announcementMaxDeliveries"),
    field<&R::announcement_sender>("announcementSender"),
    retired(field<&R::announcement_sender_key>("announcementSenderKey")),
    field<&R::announcement_body>("announcementBody"),
    field<&R::announcement_revision>("announcementRevision"),
    field<&R::role_display_names, RoleLabelSetCodec>("roleDisplayNames"),
    field<&R::role_reserved_keys>("roleReservedKeys"),
    field<&R::chat_flood_enabled>("chatFloodEnabled"),
    field<&R::chat_flood_window_seconds>("chatFloodWindowSeconds"),
    field<&R::chat_flood_same_message_count>("chatFloodSameMessageCount"),
    field<&R::chat_flood_total_message_count>("chatFloodTotalMessageCount"),
    field<&R::chat_flood_mute_minutes>("chatFloodMuteMinutes"),
    field<&R::allow_register>("allowRegister"),
    retired(field<&R::share_error_inform>("shareErrorInform")),
    field<&R::prevent_shouting>("preventShouting"),
    field<&R::allow_two_byte_username>("allowTwoByteUsername"),
    field<&R::remote_admin_ok>("remoteAdminOk"),
    field<&R::remote_admin_password_hash>("remoteAdminPasswordHash"),
    field<&R::block_transfer_port>("blockTransferPort"),
    field<&R::blocked_transfer_ports>("blockedTransferPorts"),
    field<&R::enable_trap_port>("enableTrapPort"),
    field<&R::trap_ports>("trapPorts"),
    field<&R::min_share_ban_files>("minShareBanFiles"),
    field<&R::min_share_ban_bytes>("minShareBanBytes"),
    field<&R::min_share_leech_files>("minShareLeechFiles"),
    field<&R::min_share_leech_bytes>("minShareLeechBytes"),
    field<&R::min_share_grace_secs>("minShareGraceSecs"),
    field<&R::min_share_ban_combination>("minShareBanCombination"),
    field<&R::min_share_leech_combination>("minShareLeechCombination"),
    retired(field<&R::min_share_temporary_ban>("minShareTemporaryBan")),
    retired(field<&R::min_share_temporary_ban_secs>("minShareTemporaryBanSecs")),
    field<&R::allow_share>("allowShare"),
    field<&R::block_allow_share>("blockAllowShare"),
    field<&R::block_allow_share_admins>("blockAllowShareAdmins"),
    field<&R::stats_push_secs>("statsPushSecs"),
    field<&R::tcp_keepalive, TcpKeepaliveSettingsCodec>("tcpKeepalive", kDefaulted, WriteRule::IfNotDefault),
    field<&R::client_payload_limits, ClientPayloadLimitSettingsCodec>("clientPayloadLimits", kDefaulted,
                                                                      WriteRule::IfNotDefault),
    field<&R::server_liveness_probe, ServerLivenessProbeSettingsCodec>("serverLivenessProbe", kDefaulted,
                                                                       WriteRule::IfNotDefault),
    field<&R::qeb_hash_proof, QebHashProofSettingsCodec>("qebHashProof", kDefaulted, WriteRule::IfNotDefault),
    field<&R::qeb_compression, QebCompressionSettingsCodec>("qebCompression", kDefaulted,
                                                            WriteRule::IfNotDefault),
    field<&R::drop_search_results>("dropSearchResults"),
    field<&R::drop_search_requests>("dropSearchRequests"),
    field<&R::drop_browse_results>("dropBrowseResults"),
    field<&R::drop_browse_requests>("dropBrowseRequests"),
};

// `extendedReportAlias` stands directly after `displayName` in key order.
constexpr std::size_t kDisplayNameField = 55;
constexpr std::string_view kDisplayNameAlias = "extendedReportAlias";

constexpr std::array<KeySpec, kRuntimeDocumentKeyCount> make_keys() {
  std::array<KeySpec, kRuntimeDocumentKeyCount> keys{};
  std::size_t k = 0;
  for (std::size_t f = 0; f < kRuntimeDocumentFieldCount; ++f) {
    keys[k++] = KeySpec{kFields[f].key, static_cast<std::uint8_t>(f)};
    if (f == kDisplayNameField) keys[k++] = KeySpec{kDisplayNameAlias, static_cast<std::uint8_t>(f)};
  }
  return keys;
}

constexpr std::array<KeySpec, kRuntimeDocumentKeyCount> kKeys = make_keys();
static_assert(kKeys[56].key == "extendedReportAlias" && kKeys[128].key == "dropBrowseRequests");
static_assert(kFields[82].key == "announcementEnabled" && kFields[127].key == "dropBrowseRequests");

}  // namespace

const DocumentShape kRuntimeDocumentShape{"RuntimeDocument", kFields, kKeys, UnknownKeys::Refuse};

DocumentResult<RuntimeDocument> read_runtime_document(std::string_view text) {
  return read_document_from_text<RuntimeDocument>(text, kRuntimeDocumentShape);
}

std::string write_runtime_document(const RuntimeDocument& document) {
  return write_document_text(kRuntimeDocumentShape, document);
}

DocumentResult<RuntimeDocument> deserialize_runtime_document_value(const JsonValue& value) {
  return read_document_from_value<RuntimeDocument>(value, kRuntimeDocumentShape);
}

DocumentResult<RuntimeDocument> read_runtime_document_value(const JsonValue& value) {
  return deserialize_runtime_document_value(value);
}

}  // namespace brellix::settings
