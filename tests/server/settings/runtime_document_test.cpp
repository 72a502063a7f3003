// The runtime settings document: both forms, the nine required keys, the
// alias, retired keys, the particular fields, and the writer, on the stored
// text path and the parsed-value path.
#include "settings/runtime_document.h"
#include "testkit/runtime_document_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kRequiredOnly = brellix::testing::kRequiredOnlyRuntimeDocument;

std::string with(std::string_view extra) { return brellix::testing::runtime_document_with(extra); }

DocumentResult<RuntimeDocument> from_value(std::string_view text) {
  return deserialize_runtime_document_value(json::parse(text));
}

// The failure words of both paths; the text path's position is dropped.
std::pair<std::string, std::string> failures(std::string_view text) {
  auto t = read_runtime_document(text);
  auto v = from_value(text);
  EXPECT_TRUE(!t || !v || *t == *v);
  if (!v) {
    EXPECT_FALSE(v.error().has_position());
  }
  if (!t) {
    EXPECT_TRUE(t.error().has_position());
  }
  return {t ? "no failure" : t.error().message, v ? "no failure" : v.error().message};
}

RuntimeDocument required_only() {
  RuntimeDocument doc;
  doc.server_fqdn = "a";
  doc.max_sessions = 100;
  doc.max_payload = 8192;
  doc.login_timeout_millis = 30000;
  doc.protocol_locale = ProtocolLocale::JaJp;
  doc.allow_unregistered = true;
  doc.unregistered_level = 1;
  doc.announcement_enabled = false;
  return doc;
}

// The array form of a document: its written members in field order; where
// the writer leaves a field out, null, or an empty list for a tuning
// document at its defaults.
std::string as_array(const RuntimeDocument& doc, std::size_t count = kRuntimeDocumentFieldCount) {
  const ordered_json written = ordered_json::parse(write_runtime_document(doc));
  ordered_json array = ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSpec& f = kRuntimeDocumentShape.fields[i];
    const auto key = std::string(f.key);
    if (written.contains(key)) {
      array.push_back(written[key]);
    } else {
      array.push_back(f.write_rule == WriteRule::IfNotDefault ? ordered_json::array() : ordered_json());
    }
  }
  return array.dump();
}

TEST(RuntimeDocument, RequiredKeysAloneGiveEveryDefault) {
  for (auto read : {read_runtime_document, +[](std::string_view t) { return from_value(t); }}) {
    auto doc = read(kRequiredOnly);
    ASSERT_TRUE(doc) << describe(doc.error());
    EXPECT_EQ(*doc, required_only());
    EXPECT_EQ(doc->console_username, "Admin");
    EXPECT_EQ(doc->login_message_sender, "LoginIMBot");
    EXPECT_EQ(doc->announcement_sender, "Announcement");
    EXPECT_EQ(doc->update_check_endpoint, "https://brellix.app/api/v1/check");
    EXPECT_EQ(doc->search_owner_result_cap, 1000u);
    EXPECT_EQ(doc->combined_query_rate_limit, 6u);
    EXPECT_EQ(doc->browse_max_results, std::nullopt);
    EXPECT_EQ(doc->role_display_names, (RoleLabelSet{"Leech", "User", "Moderator", "Admin", "Elite", "Console"}));
    EXPECT_EQ(doc->blocked_transfer_ports, (std::vector<std::uint16_t>{6699, 7743}));
    EXPECT_EQ(doc->trap_ports, (std::vector<std::uint16_t>{8888, 8875, 7743}));
    EXPECT_TRUE(doc->force_enter.confinement_enabled);
    EXPECT_EQ(doc->force_enter.share_settle_secs, 10u);
    EXPECT_EQ(doc->consent, ConsentDocument{});
    EXPECT_EQ(doc->tcp_keepalive.time_secs, 60u);
    EXPECT_EQ(doc->qeb_compression.min_bytes, 512u);
    EXPECT_TRUE(doc->drop_browse_requests);
  }
  EXPECT_EQ(default_update_check_endpoint().size(), 32u);
}

struct Case {
  std::string text;
  std::string_view text_message;
  std::string_view value_message;  // empty: the same words
};

std::vector<Case> failure_cases() {
  return {
      {"{}", "missing field `serverFqdn`", ""},
      {R"({"serverFqdn":"a","announcementEnabled":true})", "missing field `maxSessions`", ""},
      {std::string(kRequiredOnly).replace(std::string(kRequiredOnly).find(",\"unregisteredLevel\":1"), 22, ""),
       "missing field `unregisteredLevel`", ""},
      {std::string(kRequiredOnly).replace(std::string(kRequiredOnly).find(",\"announcementEnabled\":false"), 28, ""),
       "missing field `announcementEnabled`", ""},
      {"[]", "invalid length 0, expected struct RuntimeDocument with 128 elements", ""},
      {R"(["a",1,2,3])", "invalid length 11, expected struct RuntimeDocument with 128 elements", ""},
      {R"(["a",1,2,3,3])", "invalid length 11, expected struct RuntimeDocument with 128 elements", ""},
      {R"("x")", "invalid type: string \"x\", expected struct RuntimeDocument", ""},
      {"5", "invalid type: integer `5`, expected struct RuntimeDocument", ""},
      {with(R"("displayName":"a","extendedReportAlias":"b")"), "duplicate field `displayName`", ""},
      {with(R"("extendedReportAlias":"b","displayName":"a")"), "duplicate field `displayName`", ""},
      {with(R"("maxConnectionsPerIp":65536)"), "invalid value: integer `65536`, expected u16", ""},
      {with(R"("maxConnectionsPerIp":-1)"), "invalid value: integer `-1`, expected u16", ""},
      {with(R"("maxConnectionsPerIp":80.0)"), "invalid type: floating point `80.0`, expected u16", ""},
      {with(R"("maxConnectionsPerIp":"80")"), "invalid type: string \"80\", expected u16", ""},
      {with(R"("consoleSpeed":256)"), "invalid value: integer `256`, expected u8", ""},
      {with(R"("showOperators":null)"), "invalid type: null, expected a boolean", ""},
      {std::string(R"({"serverFqdn":null})"), "invalid type: null, expected a string", ""},
      {std::string(R"({"maxSessions":-1})"), "invalid value: integer `-1`, expected usize", ""},
      {with(R"("unregisteredLevel":9223372036854775808)"), "duplicate field `unregisteredLevel`",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(R"("protocolLocale":"EN")"), "duplicate field `protocolLocale`",
       "unknown variant `EN`, expected `ja-JP` or `en`"},
      {with(R"("transferRequestBlockUnit":"Hours")"),
       "unknown variant `Hours`, expected one of `minutes`, `hours`, `days`", ""},
      {with(R"("minShareLeechCombination":"AND")"), "unknown variant `AND`, expected `or` or `and`", ""},
      {with(R"("minShareBanCombination":1)"), "expected value", "invalid type: integer `1`, expected string or map"},
      {with(R"("roleDisplayNames":["a","b","c","d","e"])"), "invalid length 5, expected an array of length 6", ""},
      {with(R"("roleDisplayNames":["a","b","c","d","e","f","g"])"), "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {with(R"("roleDisplayNames":["a","b","c",4,"e","f"])"), "invalid type: integer `4`, expected a string", ""},
      {with(R"("roleDisplayNames":null)"), "invalid type: null, expected an array of length 6", ""},
      {with(R"("roleReservedKeys":null)"), "invalid type: null, expected a sequence", ""},
      {with(R"("inviteAliases":["a",1])"), "invalid type: integer `1`, expected a string", ""},
      {with(R"("trapPorts":[8888,65536])"), "invalid value: integer `65536`, expected u16", ""},
      {with(R"("trapPorts":[8888.0])"), "invalid type: floating point `8888.0`, expected u16", ""},
      {with(R"("clientBlockRules":null)"), "invalid type: null, expected a sequence", ""},
      {with(R"("clientBlockRules":[{"enabled":true,"pattern":"","matchMode":"exact","rejectionMessage":""}])"),
       "missing field `comment`", ""},
      {with(R"("tcpKeepalive":null)"), "invalid type: null, expected struct TcpKeepaliveSettings", ""},
      {with(R"("qebCompression":{"minBytes":512.0})"), "invalid type: floating point `512.0`, expected u32", ""},
      {with(R"("forceEnter":{"enabled":true})"), "missing field `confinementEnabled`", ""},
      {with(R"("consent":{"chatBlock":null})"), "invalid type: null, expected a boolean", ""},
      {with(R"("local2globalExternalAddress":"1.2.3.4:80")"), "invalid IPv4 address syntax", ""},
      {with(R"("local2globalExternalAddress":"01.2.3.4")"), "invalid IPv4 address syntax", ""},
      {with(R"("local2globalExternalAddress":"1.2.3")"), "invalid IPv4 address syntax", ""},
      {with(R"("local2globalExternalAddress":"host.example")"), "invalid IPv4 address syntax", ""},
      {with(R"("local2globalExternalAddress":5)"), "invalid type: integer `5`, expected IPv4 address", ""},
  };
}

TEST(RuntimeDocument, FailureWordsOnBothPaths) {
  for (const Case& c : failure_cases()) {
    SCOPED_TRACE(c.text);
    auto [text, value] = failures(c.text);
    EXPECT_EQ(text, c.text_message);
    EXPECT_EQ(value, c.value_message.empty() ? c.text_message : c.value_message);
  }
}

TEST(RuntimeDocument, UnknownKeyListsAll129KeysInKeyOrder) {
  auto [text, value] = failures(with(R"("MotD":"x")"));
  EXPECT_EQ(text, value);
  EXPECT_TRUE(text.starts_with("unknown field `MotD`, expected one of `serverFqdn`, `maxSessions`, "));
  EXPECT_NE(text.find(", `displayName`, `extendedReportAlias`, `guildAbbreviation`, "), std::string::npos);
  EXPECT_TRUE(text.ends_with(", `dropBrowseResults`, `dropBrowseRequests`"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '`'), 2 * (kRuntimeDocumentKeyCount + 1));
  // A key that a migration removes before reading is unknown as well.
  EXPECT_TRUE(failures(with(R"("winmxBlock":true)")).second.starts_with("unknown field `winmxBlock`"));
}

TEST(RuntimeDocument, AliasFillsDisplayNameAndIsWrittenUnderIt) {
  for (auto read : {read_runtime_document, +[](std::string_view t) { return from_value(t); }}) {
    auto doc = read(with(R"("extendedReportAlias":"Hub")"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->display_name, "Hub");
    const std::string written = write_runtime_document(*doc);
    EXPECT_NE(written.find(R"("displayName":"Hub")"), std::string::npos);
    EXPECT_EQ(written.find("extendedReportAlias"), std::string::npos);
  }
}

TEST(RuntimeDocument, TextRefusesRepeatedKeysThatAParsedValueCollapses) {
  for (std::string_view extra : {R"("inviteAlias":null,"inviteAlias":"x")",
                                 R"("connectionLimitExceptions":null,"connectionLimitExceptions":1)"}) {
    const std::string text = with(extra);
    auto t = read_runtime_document(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message.starts_with("duplicate field `")) << t.error().message;
    EXPECT_TRUE(t.error().has_position());
    EXPECT_TRUE(from_value(text));
  }
}

TEST(RuntimeDocument, OptionalsRetiredKeysAndListsKeepWhatWasWritten) {
  const std::string text = with(
      R"("searchOwnerResultCap":null,"combinedQueryRateLimit":0,"maxNewLoginsPerSecond":null,)"
      R"("connectionLimitExceptions":{"a":[1,{"b":null}]},"portVerificationEndpoint":null,)"
      R"("shareErrorInform":false,"inviteAliases":[],"trapPorts":[],"blockedTransferPorts":[8888,8888],)"
      R"("local2globalExternalAddress":"192.168.0.10","unregisteredLevel":-1,"maxSessions":18446744073709551615,)"
      R"("protocolLocale":{"en":null},"commonPassword":["required","h"],"roleDisplayNames":["","","","","",""])");
  // Keys given twice above hold the same field: drop the earlier copies.
  json value = json::parse(text);
  std::string deduplicated = value.dump();
  for (auto read : {read_runtime_document, +[](std::string_view t) { return from_value(t); }}) {
    auto doc = read(deduplicated);
    ASSERT_TRUE(doc) << describe(doc.error());
    EXPECT_EQ(doc->search_owner_result_cap, std::nullopt);
    EXPECT_EQ(doc->combined_query_rate_limit, 0u);
    EXPECT_EQ(doc->max_new_logins_per_second, std::nullopt);
    EXPECT_TRUE(doc->connection_limit_exceptions.given);
    EXPECT_FALSE(doc->port_verification_endpoint.given);
    EXPECT_TRUE(doc->share_error_inform.given);
    EXPECT_EQ(doc->invite_aliases, std::vector<std::string>{});
    EXPECT_TRUE(doc->trap_ports.empty());
    EXPECT_EQ(doc->blocked_transfer_ports, (std::vector<std::uint16_t>{8888, 8888}));
    EXPECT_EQ(doc->local2global_external_address, (Ipv4Address{{192, 168, 0, 10}}));
    EXPECT_EQ(doc->unregistered_level, -1);
    EXPECT_EQ(doc->max_sessions, 18446744073709551615u);
    EXPECT_EQ(doc->protocol_locale, ProtocolLocale::En);
    EXPECT_EQ(doc->common_password, (CommonEntrancePasswordDocument{CommonPasswordMode::Required, "h"}));
    EXPECT_EQ(doc->role_display_names[5], "");
  }
}

TEST(RuntimeDocument, ArrayFormPlacesElementIInFieldI) {
  RuntimeDocument doc = required_only();
  doc.motd = "hello";
  doc.display_name = "Hub";
  doc.search_owner_result_cap = std::nullopt;
  doc.trap_ports = {1};
  doc.tcp_keepalive.time_secs = 5;
  doc.drop_browse_requests = false;
  doc.consent.enabled = true;
  const std::string array = as_array(doc);
  auto t = read_runtime_document(array);
  ASSERT_TRUE(t) << describe(t.error());
  EXPECT_EQ(*t, doc);
  EXPECT_EQ(from_value(array).value(), doc);

  // 83 elements reach `announcementEnabled`; the rest take their defaults,
  // null at element 29 still gives none.
  auto short_form = read_runtime_document(as_array(doc, 83));
  ASSERT_TRUE(short_form) << describe(short_form.error());
  EXPECT_EQ(short_form->search_owner_result_cap, std::nullopt);
  EXPECT_EQ(short_form->trap_ports, default_trap_ports());
  EXPECT_EQ(short_form->tcp_keepalive, TcpKeepaliveSettings{});
  EXPECT_TRUE(short_form->drop_browse_requests);
  EXPECT_FALSE(read_runtime_document(as_array(doc, 82)));

  // A 129th element.
  std::string long_form = array;
  long_form.insert(long_form.size() - 1, ",1");
  auto [text, value] = failures(long_form);
  EXPECT_EQ(text, "trailing characters");
  EXPECT_EQ(value, "invalid length 129, expected fewer elements in array");
}

TEST(RuntimeDocument, WriterEmitsTableOrderAndLeavesOutWhatTheRulesSay) {
  const RuntimeDocument minimal = required_only();
  const ordered_json written = ordered_json::parse(write_runtime_document(minimal));
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  for (const FieldSpec& f : kRuntimeDocumentShape.fields) {
    if (f.write_rule == WriteRule::Always) expected.emplace_back(f.key);
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(keys.size(), 108u);
  EXPECT_TRUE(written["searchOwnerResultCap"].is_number());
  EXPECT_TRUE(written["browseMaxResults"].is_null());
  EXPECT_EQ(written["commonPassword"], ordered_json::parse(R"({"mode":"disabled"})"));
  for (std::string_view absent : {"maxNewLoginsPerSecond", "forceInviteCommand", "inviteAlias", "inviteAliases",
                                  "tcpKeepalive", "qebCompression", "guildAbbreviation", "shareErrorInform"}) {
    EXPECT_FALSE(written.contains(absent)) << absent;
  }

  RuntimeDocument changed = minimal;
  changed.max_new_logins_per_second = 0;
  changed.invite_alias = "inv";
  changed.invite_aliases = std::vector<std::string>{"old"};
  changed.qeb_compression.min_bytes = 1024;
  changed.connection_limit_exceptions.given = true;
  const ordered_json again = ordered_json::parse(write_runtime_document(changed));
  EXPECT_EQ(again["maxNewLoginsPerSecond"], 0);
  EXPECT_EQ(again["inviteAlias"], "inv");
  EXPECT_EQ(again["qebCompression"], ordered_json::parse(R"({"minBytes":1024})"));
  EXPECT_FALSE(again.contains("inviteAliases"));
  EXPECT_FALSE(again.contains("connectionLimitExceptions"));
}

TEST(RuntimeDocument, EveryFieldSurvivesAWriteAndARead) {
  RuntimeDocument doc = required_only();
  doc.server_fqdn = "nap.example \"q\"";
  doc.protocol_locale = ProtocolLocale::En;
  doc.common_password = {CommonPasswordMode::Required, "$argon2id$x"};
  doc.retained_common_password_hash = "old";
  doc.max_new_logins_per_second = 3;
  doc.force_invite_command = "fi";
  doc.invite_alias = "inv";
  doc.browse_max_results = 7;
  doc.client_block_rules = {{true, "WinMX", ClientBlockMatchMode::Prefix, "no", "note"}};
  doc.transfer_request_block_unit = TransferRequestBlockUnit::Days;
  doc.transfer_request_block_method = TransferRequestBlockMethod::Ban;
  doc.share_per_user_cap = 0;
  doc.force_enter = {true, false, true, false, {{"#a", {ForceEnterLevel::User, ForceEnterLevel::Admin}}}, 10};
  doc.consent.body = "terms {phrase}";
  doc.consent.accept_phrase = "yes";
  doc.local2global_external_address = Ipv4Address{{0, 0, 0, 0}};
  doc.role_display_names = {"L", "U", "M", "A", "E", "C"};
  doc.role_reserved_keys = {"l", "u"};
  doc.remote_admin_password_hash = "rh";
  doc.min_share_leech_bytes = 1;
  doc.min_share_ban_combination = MinShareCombination::And;
  doc.tcp_keepalive = {1, 2};
  doc.client_payload_limits = {1024, 2048};
  doc.server_liveness_probe = {2000};
  doc.qeb_hash_proof = {3, 4};
  doc.qeb_compression = {5};
  doc.drop_search_results = false;
  const std::string written = write_runtime_document(doc);
  for (auto read : {read_runtime_document, +[](std::string_view t) { return from_value(t); }}) {
    auto back = read(written);
    ASSERT_TRUE(back) << describe(back.error());
    EXPECT_EQ(*back, doc);
  }
}

TEST(RuntimeDocument, CommonPasswordForms) {
  struct PasswordCase {
    std::string_view value;
    std::string_view text_message;   // empty: reads
    std::string_view value_message;  // empty: the same as text
  };
  const PasswordCase cases[] = {
      {R"({"mode":"disabled","password_hash":1,"x":[]})", "", ""},
      {R"({"password_hash":"h","mode":"required"})", "", ""},
      {R"(["required","h"])", "", ""},
      {R"(["disabled"])", "", ""},
      {R"({"mode":"required"})", "missing field `password_hash`", ""},
      {R"({"mode":"required","password_hash":"h","x":1})", "unknown field `x`, expected `password_hash`", ""},
      {R"({"mode":"required","password_hash":null})", "invalid type: null, expected a string", ""},
      {R"({"password_hash":"h"})", "missing field `mode`", ""},
      {R"({"mode":"Required"})", "unknown variant `Required`, expected `disabled` or `required`", ""},
      {R"({"mode":true})", "invalid type: boolean `true`, expected variant identifier", ""},
      {R"({"mode":{"required":null}})", "invalid type: map, expected variant identifier", ""},
      {"[]", "missing field `mode`", ""},
      {R"(["disabled",1])", "trailing characters", "invalid length 2, expected fewer elements in array"},
      {R"(["required"])",
       "invalid length 0, expected struct variant CommonEntrancePasswordDocument::Required with 1 element", ""},
      {"null", "invalid type: null, expected internally tagged enum CommonEntrancePasswordDocument", ""},
      {R"("disabled")",
       "invalid type: string \"disabled\", expected internally tagged enum CommonEntrancePasswordDocument", ""},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto direct = read_whole_text<CommonEntrancePasswordDocument>(
        c.value, [](TextReader& r) { return deserialize_common_password_document(r); });
    auto value = read_common_password_value(json::parse(c.value));
    if (c.text_message.empty()) {
      ASSERT_TRUE(direct);
      ASSERT_TRUE(value);
      EXPECT_EQ(*direct, *value);
    } else {
      ASSERT_FALSE(direct);
      ASSERT_FALSE(value);
      EXPECT_EQ(direct.error().message, c.text_message);
      EXPECT_EQ(value.error().message, c.value_message.empty() ? c.text_message : c.value_message);
    }
  }
  auto duplicate = read_whole_text<CommonEntrancePasswordDocument>(
      R"({"mode":"disabled","mode":"disabled"})", [](TextReader& r) { return deserialize_common_password_document(r); });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(describe(duplicate.error()), "duplicate field `mode` at line 1 column 25");
}

}  // namespace
}  // namespace brellix::settings
