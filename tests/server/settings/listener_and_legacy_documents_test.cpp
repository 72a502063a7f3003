// The listener, endpoint and identity documents and the two older shapes of
// the runtime document.
#include <gtest/gtest.h>

#include "settings/legacy_runtime_documents.h"
#include "settings/listener_documents.h"

namespace brellix::settings {
namespace {

template <class T>
std::string failure(const DocumentResult<T>& result) {
  return result ? std::string("no failure") : result.error().message;
}

TEST(ListenerDocuments, ObjectAndArrayFormsReadAlike) {
  const ListenerDocument expected{{{"0.0.0.0", 8888}}};
  EXPECT_EQ(read_listener_document(R"({"endpoints":[{"address":"0.0.0.0","port":8888}]})").value(), expected);
  EXPECT_EQ(read_listener_document(R"([[["0.0.0.0",8888]]])").value(), expected);
  EXPECT_EQ(read_listener_document(R"({"endpoints":[]})").value(), ListenerDocument{});
  EXPECT_EQ(read_identity_document(R"({"serverId":""})").value(), IdentityDocument{});

  const ListenerDocument two{{{"::", 0}, {" 10.0.0.1 ", 65535}}};
  EXPECT_EQ(write_listener_document(two),
            R"({"endpoints":[{"address":"::","port":0},{"address":" 10.0.0.1 ","port":65535}]})");
  EXPECT_EQ(read_listener_document(write_listener_document(two)).value(), two);
  const IdentityDocument id{"0f8b3c1e-6a53-4b8e-9d21-7c5b2e0a9f10"};
  EXPECT_EQ(write_identity_document(id), R"({"serverId":"0f8b3c1e-6a53-4b8e-9d21-7c5b2e0a9f10"})");
  EXPECT_EQ(read_identity_document(write_identity_document(id)).value(), id);
}

TEST(ListenerDocuments, Failures) {
  const std::pair<std::string_view, std::string_view> listener_cases[] = {
      {"{}", "missing field `endpoints`"},
      {"[]", "invalid length 0, expected struct ListenerDocument with 1 element"},
      {R"({"endpoints":null})", "invalid type: null, expected a sequence"},
      {R"({"endpoints":[5]})", "invalid type: integer `5`, expected struct EndpointDocument"},
      {R"({"endpoints":[{"address":"a"}]})", "missing field `port`"},
      {R"({"endpoints":[{}]})", "missing field `address`"},
      {R"({"endpoints":[["a"]]})", "invalid length 1, expected struct EndpointDocument with 2 elements"},
      {R"({"endpoints":[{"address":"a","port":1,"tls":true}]})", "unknown field `tls`, expected `address` or `port`"},
      {R"({"endpoints":[{"address":"a","port":65536}]})", "invalid value: integer `65536`, expected u16"},
      {R"({"endpoints":[{"address":"a","port":"7777"}]})", "invalid type: string \"7777\", expected u16"},
      {R"({"endpoints":[{"address":"a","port":1,"port":1}]})", "duplicate field `port`"},
      {R"({"endpoints":[],"x":1})", "unknown field `x`, expected `endpoints`"},
      {R"([[],1])", "trailing characters"},
  };
  for (const auto& [text, message] : listener_cases) {
    EXPECT_EQ(failure(read_listener_document(text)), message) << text;
  }
  const std::pair<std::string_view, std::string_view> identity_cases[] = {
      {"{}", "missing field `serverId`"},
      {R"({"serverId":null})", "invalid type: null, expected a string"},
      {R"({"serverID":"x"})", "unknown field `serverID`, expected `serverId`"},
      {R"({"serverId":"x"} x)", "trailing characters"},
  };
  for (const auto& [text, message] : identity_cases) {
    EXPECT_EQ(failure(read_identity_document(text)), message) << text;
  }
}

TEST(LegacyRuntimeDocuments, TheTwoShapesAreKeptApart) {
  constexpr std::string_view v2 = R"({"serverFqdn":"a","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000})";
  const LegacyRuntimeDocumentV2 expected_v2{"a", 100, 8192, 30000};
  EXPECT_EQ(read_legacy_runtime_document_v2(v2).value(), expected_v2);
  EXPECT_EQ(read_legacy_runtime_document_v2(R"(["a",100,8192,30000])").value(), expected_v2);
  EXPECT_EQ(failure(read_legacy_runtime_document_v3(v2)), "missing field `protocolLocale`");

  const std::string v3 = R"({"serverFqdn":"a","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
                         R"("protocolLocale":"en"})";
  const LegacyRuntimeDocumentV3 expected_v3{"a", 100, 8192, 30000, ProtocolLocale::En};
  EXPECT_EQ(read_legacy_runtime_document_v3(v3).value(), expected_v3);
  EXPECT_EQ(failure(read_legacy_runtime_document_v2(v3)),
            "unknown field `protocolLocale`, expected one of `serverFqdn`, `maxSessions`, `maxPayload`, "
            "`loginTimeoutMillis`");
  EXPECT_EQ(write_legacy_runtime_document_v3(expected_v3), v3);
  EXPECT_EQ(read_legacy_runtime_document_v3(write_legacy_runtime_document_v3(expected_v3)).value(), expected_v3);

  constexpr std::string_view with_motd =
      R"({"serverFqdn":"a","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,"motd":""})";
  EXPECT_TRUE(failure(read_legacy_runtime_document_v2(with_motd)).starts_with("unknown field `motd`"));
  EXPECT_TRUE(failure(read_legacy_runtime_document_v3(with_motd)).starts_with("unknown field `motd`"));
}

TEST(LegacyRuntimeDocuments, Failures) {
  EXPECT_EQ(failure(read_legacy_runtime_document_v2(R"(["a",100,8192])")),
            "invalid length 3, expected struct LegacyRuntimeDocumentV2 with 4 elements");
  EXPECT_EQ(failure(read_legacy_runtime_document_v3(R"(["a",100,8192,30000])")),
            "invalid length 4, expected struct LegacyRuntimeDocumentV3 with 5 elements");
  EXPECT_EQ(failure(read_legacy_runtime_document_v2(R"(["a",100,8192,30000,1])")), "trailing characters");
  EXPECT_EQ(failure(read_legacy_runtime_document_v3(R"(["a",1,2,3,"JA-JP"])")),
            "unknown variant `JA-JP`, expected `ja-JP` or `en`");
  EXPECT_EQ(failure(read_legacy_runtime_document_v2(R"({"maxSessions":-1})")),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(failure(read_legacy_runtime_document_v2("{}")), "missing field `serverFqdn`");
}

}  // namespace
}  // namespace brellix::settings
