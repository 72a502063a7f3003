// The five tuning documents: defaults in both forms, keys, retired keys,
// number words and the written form.
#include "settings/tuning_documents.h"

#include <gtest/gtest.h>

#include "sub_document_paths.h"

namespace brellix::settings {
namespace {

using testing::Case;
using testing::check_cases;
using testing::paths_of;
using testing::read_text_as;

const auto kKeepalive =
    paths_of(&deserialize_tcp_keepalive_settings, &deserialize_tcp_keepalive_settings_value);
const auto kPayload =
    paths_of(&deserialize_client_payload_limit_settings, &deserialize_client_payload_limit_settings_value);
const auto kProbe = paths_of(&deserialize_server_liveness_probe_settings, &read_server_liveness_probe_value);
const auto kHashProof =
    paths_of(&deserialize_qeb_hash_proof_settings, &deserialize_qeb_hash_proof_settings_value);
const auto kCompression =
    paths_of(&deserialize_qeb_compression_settings, &deserialize_qeb_compression_settings_value);

TEST(TuningDocuments, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (std::string_view json : {"{}", "[]", " [ ] "}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_text_as(json, &deserialize_tcp_keepalive_settings), (TcpKeepaliveSettings{60, 10}));
    EXPECT_EQ(read_text_as(json, &deserialize_client_payload_limit_settings),
              (ClientPayloadLimitSettings{8192, 65535}));
    EXPECT_EQ(read_text_as(json, &deserialize_server_liveness_probe_settings), ServerLivenessProbeSettings{5000});
    EXPECT_EQ(read_text_as(json, &deserialize_qeb_hash_proof_settings), (QebHashProofSettings{60, 10}));
    EXPECT_EQ(read_text_as(json, &deserialize_qeb_compression_settings), QebCompressionSettings{512});
    const auto value = nlohmann::json::parse(json);
    EXPECT_EQ(deserialize_tcp_keepalive_settings_value(value), (TcpKeepaliveSettings{60, 10}));
    EXPECT_EQ(deserialize_client_payload_limit_settings_value(value), (ClientPayloadLimitSettings{8192, 65535}));
    EXPECT_EQ(read_server_liveness_probe_value(value), ServerLivenessProbeSettings{5000});
    EXPECT_EQ(deserialize_qeb_hash_proof_settings_value(value), (QebHashProofSettings{60, 10}));
    EXPECT_EQ(deserialize_qeb_compression_settings_value(value), QebCompressionSettings{512});
  }
}

TEST(TuningDocuments, GivenValuesAndPartialArrays) {
  EXPECT_EQ(read_text_as(R"({"intervalSecs":3,"timeSecs":0})", &deserialize_tcp_keepalive_settings),
            (TcpKeepaliveSettings{0, 3}));
  EXPECT_EQ(read_text_as("[1024]", &deserialize_client_payload_limit_settings),
            (ClientPayloadLimitSettings{1024, 65535}));
  EXPECT_EQ(read_text_as(R"([1, 65535, {"any": [null]}])", &deserialize_client_payload_limit_settings),
            (ClientPayloadLimitSettings{1, 65535}));
  // A retired key holding nested values reads as nothing given.
  EXPECT_EQ(read_text_as(R"({"brellixClientNamePrefix":{"a":[1,{"b":[]}]}})",
                         &deserialize_client_payload_limit_settings),
            ClientPayloadLimitSettings{});
  EXPECT_EQ(read_text_as(R"({"replyTimeoutMs":2000,"clientNamePrefix":{"x":[[],[{}]]}})",
                         &deserialize_server_liveness_probe_settings),
            ServerLivenessProbeSettings{2000});
  EXPECT_EQ(read_server_liveness_probe_value(nlohmann::json::parse("[7, \"retired\"]")),
            ServerLivenessProbeSettings{7});
  EXPECT_EQ(read_text_as("[5, 6]", &deserialize_qeb_hash_proof_settings), (QebHashProofSettings{5, 6}));
  EXPECT_EQ(read_text_as(R"({"minBytes":4294967295})", &deserialize_qeb_compression_settings),
            QebCompressionSettings{4294967295u});
}

TEST(TuningDocuments, FailureWords) {
  const Case cases[] = {
      {&kKeepalive, R"({"timeSecs":30,"timeSecs":30})", "duplicate field `timeSecs` at line 1 column 25", "ok"},
      {&kKeepalive, R"({"TimeSecs":30})", "unknown field `TimeSecs`, expected `timeSecs` or `intervalSecs` at line 1 column 11"},
      {&kKeepalive, R"({"timeSecs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {&kKeepalive, R"({"timeSecs":"60"})", "invalid type: string \"60\", expected u64 at line 1 column 16"},
      {&kKeepalive, R"({"timeSecs":60.0})", "invalid type: floating point `60.0`, expected u64 at line 1 column 16"},
      {&kKeepalive, R"({"timeSecs":null})", "invalid type: null, expected u64 at line 1 column 16"},
      {&kKeepalive, "[1,2,3]", "trailing characters at line 1 column 6",
       "invalid length 3, expected fewer elements in array"},
      {&kKeepalive, "[1,2,]", "trailing comma at line 1 column 6", "-"},
      {&kKeepalive, "null", "invalid type: null, expected struct TcpKeepaliveSettings at line 1 column 4"},
      {&kKeepalive, "\"x\"", "invalid type: string \"x\", expected struct TcpKeepaliveSettings at line 1 column 3"},
      {&kPayload, R"({"defaultMaxPayload":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 26"},
      {&kPayload, R"({"brellixClientNamePrefix":1,"brellixClientNamePrefix":2})",
       "duplicate field `brellixClientNamePrefix` at line 1 column 54", "ok"},
      {&kPayload, R"({"prefix":1})",
       "unknown field `prefix`, expected one of `defaultMaxPayload`, `brellixClientMaxPayload`, "
       "`brellixClientNamePrefix` at line 1 column 9"},
      {&kPayload, R"([1,2,"x",4])", "trailing characters at line 1 column 10",
       "invalid length 4, expected fewer elements in array"},
      {&kProbe, R"({"replyTimeoutMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {&kProbe, R"({"clientNamePrefix":1,"clientNamePrefix":2})",
       "duplicate field `clientNamePrefix` at line 1 column 40", "ok"},
      {&kProbe, R"({"timeout":1})",
       "unknown field `timeout`, expected `replyTimeoutMs` or `clientNamePrefix` at line 1 column 10"},
      {&kProbe, "5", "invalid type: integer `5`, expected struct ServerLivenessProbeSettings at line 1 column 1"},
      {&kHashProof, R"({"intervalSecs":5,"replyTimeoutMs":10})",
       "unknown field `replyTimeoutMs`, expected `intervalSecs` or `replyTimeoutSecs` at line 1 column 34"},
      {&kCompression, R"({"minBytes":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {&kCompression, R"({"minBytes":512.0})", "invalid type: floating point `512.0`, expected u32 at line 1 column 17"},
      {&kCompression, R"({"minBytes":null})", "invalid type: null, expected u32 at line 1 column 16"},
      {&kCompression, R"({"minBytes":1,"level":2})", "unknown field `level`, expected `minBytes` at line 1 column 21"},
      {&kCompression, "[1,2]", "trailing characters at line 1 column 4",
       "invalid length 2, expected fewer elements in array"},
  };
  check_cases(cases);
}

TEST(TuningDocuments, WrittenWithKeptKeysInOrderAndReadBack) {
  EXPECT_EQ(write_document_text(kTcpKeepaliveSettingsShape, TcpKeepaliveSettings{0, 3}),
            R"({"timeSecs":0,"intervalSecs":3})");
  EXPECT_EQ(write_document_text(kClientPayloadLimitSettingsShape, ClientPayloadLimitSettings{1024, 2048}),
            R"({"defaultMaxPayload":1024,"brellixClientMaxPayload":2048})");
  // The retired prefix is read over and not written back.
  auto probe = read_text_as(R"({"clientNamePrefix":{"a":[[]]},"replyTimeoutMs":2000})",
                            &deserialize_server_liveness_probe_settings);
  ASSERT_TRUE(probe);
  EXPECT_EQ(write_document_text(kServerLivenessProbeSettingsShape, *probe), R"({"replyTimeoutMs":2000})");
  EXPECT_EQ(write_document_text(kQebHashProofSettingsShape, QebHashProofSettings{}),
            R"({"intervalSecs":60,"replyTimeoutSecs":10})");
  const std::string compression = write_document_text(kQebCompressionSettingsShape, QebCompressionSettings{9});
  EXPECT_EQ(compression, R"({"minBytes":9})");
  EXPECT_EQ(read_text_as(compression, &deserialize_qeb_compression_settings), QebCompressionSettings{9});
}

TEST(TuningDocuments, RetiredValuesOfAnyDepthAreReadOver) {
  constexpr std::size_t kDepth = 300000;
  std::string deep;
  for (std::size_t i = 0; i < kDepth; ++i) deep += R"({"a":)";
  deep += "null" + std::string(kDepth, '}');
  EXPECT_EQ(read_text_as(R"({"brellixClientNamePrefix":)" + deep + R"(,"defaultMaxPayload":1})",
                         &deserialize_client_payload_limit_settings),
            (ClientPayloadLimitSettings{1, 65535}));
}

}  // namespace
}  // namespace brellix::settings
