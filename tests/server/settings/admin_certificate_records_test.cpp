// The stored administration-certificate records read from a parsed value:
// absent-key values, skipped foreign keys, the list forms with every element
// required but in Stored, and the failure words.
#include "settings/admin_certificate_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::settings {
namespace {

template <class R>
std::string outcome(const DocumentResult<R>& result) {
  if (result) return "ok";
  EXPECT_FALSE(result.error().has_position());
  return result.error().message;
}

DocumentResult<Stored> stored(std::string_view json) { return deserialize_stored_value(nlohmann::json::parse(json)); }

const StoredCertificate kCertificate{"a.example", "ab:cd", 1700000000, 1690000000, "CHAIN", "KEY"};
constexpr std::string_view kCertificateObject =
    R"({"host":"a.example","fingerprint":"ab:cd","notAfter":1700000000,"receivedAt":1690000000,)"
    R"("chain":"CHAIN","key":"KEY","comment":"extra"})";

TEST(AdminCertificateRecords, EmptyObjectAndEmptyListAreTheDisabledState) {
  EXPECT_EQ(stored("{}"), Stored{});
  EXPECT_EQ(stored("[]"), Stored{});
  EXPECT_EQ(stored(R"({"future":{"a":[1]},"certificate":null,"remote":null,"lastResult":null,
                       "applyNotBefore":null})"),
            Stored{});
  const Stored empty = *stored("{}");
  EXPECT_FALSE(empty.enabled);
  EXPECT_EQ(empty.last_check_at, 0);
  EXPECT_FALSE(empty.apply_not_before);
  EXPECT_TRUE(empty.hosts.empty());
  EXPECT_TRUE(empty.requests.empty());
}

TEST(AdminCertificateRecords, FullDocumentInBothForms) {
  const std::string object = std::string(R"({"enabled":true,"certificate":)") + std::string(kCertificateObject) +
                             R"(,"remote":{"host":"a.example","status":"pending","error":null,"at":5},)"
                             R"("hosts":[{"host":"a.example","certificate":null,"remote":{"status":"failed",)"
                             R"("error":"timeout","at":6},"lastResult":{"code":"ok","at":7}},)"
                             R"(["b.example",null,null,null]],)"
                             R"("lastResult":["renewed",8],"lastCheckAt":-9,"applyNotBefore":10,"requests":[1,-2]})";
  Stored expected;
  expected.enabled = true;
  expected.certificate = kCertificate;
  expected.remote = StoredRemote{"a.example", "pending", std::nullopt, 5};
  expected.hosts = {
      StoredHost{"a.example", std::nullopt, StoredRemoteState{"failed", "timeout", 6}, StoredResult{"ok", 7}},
      StoredHost{"b.example", std::nullopt, std::nullopt, std::nullopt},
  };
  expected.last_result = StoredResult{"renewed", 8};
  expected.last_check_at = -9;
  expected.apply_not_before = 10;
  expected.requests = {1, -2};
  EXPECT_EQ(stored(object), expected);

  // A list form of Stored may end early; the rest take their absent values.
  EXPECT_EQ(stored(R"([true,["a.example","ab:cd",1700000000,1690000000,"CHAIN","KEY"]])"),
            (Stored{true, kCertificate, {}, {}, {}, 0, {}, {}}));
}

TEST(AdminCertificateRecords, FailureWords) {
  struct Row {
    std::string_view json;
    std::string_view expected;
  };
  const Row stored_rows[] = {
      {R"({"certificate":{}})", "missing field `host`"},
      {R"({"certificate":{"host":"h","fingerprint":"f","notAfter":1,"receivedAt":2,"chain":"c"}})",
       "missing field `key`"},
      {R"({"lastCheckAt":null})", "invalid type: null, expected i64"},
      {R"({"hosts":[{"host":"a"},{"certificate":null}]})", "missing field `host`"},
      {R"({"hosts":[["a",null,null]]})", "ok"},
      {R"({"hosts":[["a",null,null,["ok"]]]})", "invalid length 1, expected struct StoredResult with 2 elements"},
      {R"({"hosts":[[]]})", "invalid length 0, expected struct StoredHost with 4 elements"},
      {R"({"hosts":{}})", "invalid type: map, expected a sequence"},
      {R"({"hosts":["a"]})", "invalid type: string \"a\", expected struct StoredHost"},
      {R"({"requests":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"requests":null})", "invalid type: null, expected a sequence"},
      {R"({"remote":["h","s"]})", "invalid length 3, expected struct StoredRemote with 4 elements"},
      {R"({"remote":{"host":"h","status":"s"}})", "missing field `at`"},
      {R"({"remote":{"host":"h","status":"s","error":1,"at":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"lastResult":{"code":"ok"}})", "missing field `at`"},
      {R"({"lastResult":["ok",1,2]})", "invalid length 3, expected fewer elements in array"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"([false,null,null,[],null,0,null,[],"extra"])", "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Stored"},
      {"null", "invalid type: null, expected struct Stored"},
  };
  for (const Row& row : stored_rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(outcome(stored(row.json)), row.expected);
  }
  const auto parse = [](std::string_view json) { return nlohmann::json::parse(json); };
  EXPECT_EQ(outcome(deserialize_stored_certificate_value(parse(kCertificateObject))), "ok");
  EXPECT_EQ(outcome(deserialize_stored_certificate_value(parse("[\"h\",\"f\",1,2,\"c\"]"))),
            "invalid length 5, expected struct StoredCertificate with 6 elements");
  EXPECT_EQ(outcome(deserialize_stored_certificate_value(parse("true"))),
            "invalid type: boolean `true`, expected struct StoredCertificate");
  EXPECT_EQ(outcome(deserialize_stored_remote_state_value(parse("[\"s\",null]"))),
            "invalid length 2, expected struct StoredRemoteState with 3 elements");
  EXPECT_EQ(deserialize_stored_remote_state_value(parse("[\"s\",null,3]")),
            (StoredRemoteState{"s", std::nullopt, 3}));
  EXPECT_EQ(deserialize_stored_remote_value(parse(R"(["h","s",null,4])")),
            (StoredRemote{"h", "s", std::nullopt, 4}));
  EXPECT_EQ(deserialize_stored_host_value(parse(R"({"host":"h","x":[{}]})")), (StoredHost{"h", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(outcome(deserialize_stored_result_value(parse("[\"ok\"]"))),
            "invalid length 1, expected struct StoredResult with 2 elements");
  EXPECT_EQ(outcome(deserialize_stored_result_value(parse("\"ok\""))),
            "invalid type: string \"ok\", expected struct StoredResult");
}

}  // namespace
}  // namespace brellix::settings
