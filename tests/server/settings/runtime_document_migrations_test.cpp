// The conversions of the stored runtime document that the database
// migrations run: stored text in, the text to store or the failure out.
#include "settings/runtime_document_migrations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/runtime_document.h"
#include "support/password_hash.h"
#include "testkit/runtime_document_text.h"

namespace brellix::settings {
namespace {

using Error = RuntimeDocumentMigrationError;

constexpr std::string_view kRequiredOnly = brellix::testing::kRequiredOnlyRuntimeDocument;

std::string with(std::string_view extra) { return brellix::testing::runtime_document_with(extra); }

// A well-formed stored hash: 16 salt bytes and 32 hash bytes.
constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";
constexpr std::string_view kHash32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kStoredHash = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(kSalt) + "$" + std::string(kHash32);

// The document writer's form of a text the current reader accepts.
std::string rewritten(std::string_view text) {
  auto document = read_runtime_document(text);
  EXPECT_TRUE(document) << text;
  return document ? write_runtime_document(*document) : std::string();
}

// The positional form of a document: the first `count` fields' written
// values in field order, null where the writer leaves a field out.
std::string positional(std::string_view text, std::size_t count) {
  const auto written = nlohmann::json::parse(rewritten(text));
  auto array = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key(kRuntimeDocumentShape.fields[i].key);
    array.push_back(written.contains(key) ? written[key] : nlohmann::json());
  }
  return array.dump();
}

// What a conversion case expects: the stored text afterwards, or a failure.
struct Expect {
  std::optional<std::string> text;
  Error error = Error::UnreadableDocument;
};
Expect text(std::string t) { return {std::move(t), {}}; }
Expect failure(Error e) { return {std::nullopt, e}; }

struct Case {
  std::string_view name;
  std::string input;
  Expect expect;
};

template <class Convert>
void check_cases(Convert convert, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert(c.input);
    if (c.expect.text) {
      ASSERT_TRUE(converted) << converted.error().detail;
      EXPECT_EQ(*converted, *c.expect.text);
    } else {
      ASSERT_FALSE(converted) << *converted;
      EXPECT_EQ(converted.error().kind, c.expect.error) << converted.error().detail;
    }
  }
}

TEST(RuntimeDocumentMigrations, ProtocolLocaleUpgrade) {
  constexpr std::string_view kV3 =
      R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3,"protocolLocale":"ja-JP"})";
  check_cases(upgrade_runtime_document_protocol_locale,
              {
                  {"four keys gain ja-JP as the last key",
                   R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3})", text(std::string(kV3))},
                  {"four keys in another order and spacing",
                   R"( { "loginTimeoutMillis":3, "maxPayload":2, "maxSessions":1, "serverFqdn":"a" } )",
                   text(std::string(kV3))},
                  {"four-element array", R"(["a",1,2,3])", text(std::string(kV3))},
                  {"five keys keep their locale",
                   R"({"protocolLocale":"en","serverFqdn":"b","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7})",
                   text(R"({"serverFqdn":"b","maxSessions":5,"maxPayload":6,"loginTimeoutMillis":7,"protocolLocale":"en"})")},
                  {"five keys already in the written form", std::string(kV3), text(std::string(kV3))},
                  {"four keys and one extra",
                   R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3,"motd":"x"})",
                   failure(Error::UnreadableDocument)},
                  {"a key missing", R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2})",
                   failure(Error::UnreadableDocument)},
                  {"unknown locale",
                   R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3,"protocolLocale":"fr"})",
                   failure(Error::UnreadableDocument)},
                  {"complete document", std::string(kRequiredOnly), failure(Error::UnreadableDocument)},
                  {"not JSON", "{", failure(Error::UnreadableDocument)},
              });
}

TEST(RuntimeDocumentMigrations, LoginPolicyCompletesTheFiveKeyForm) {
  // The complete document is what the reader makes of the five keys, the four
  // login-policy keys without a default, and the built-in labels' keys.
  const std::string expected = rewritten(
      R"({"serverFqdn":"nap.example","maxSessions":300,"maxPayload":4096,"loginTimeoutMillis":15000,)"
      R"("protocolLocale":"en","allowUnregistered":false,"commonPassword":{"mode":"disabled"},)"
      R"("unregisteredLevel":1,"announcementEnabled":false,)"
      R"("roleReservedKeys":["leech","user","moderator","admin","elite","console"]})");
  auto converted = upgrade_runtime_document_login_policy(
      R"({"serverFqdn":"nap.example","maxSessions":300,"maxPayload":4096,"loginTimeoutMillis":15000,)"
      R"("protocolLocale":"en"})");
  ASSERT_TRUE(converted) << converted.error().detail;
  EXPECT_EQ(*converted, expected);
  EXPECT_NE(converted->find(R"("roleReservedKeys":["leech","user","moderator","admin","elite","console"])"),
            std::string::npos);
  EXPECT_NE(converted->find(R"("updateCheckEndpoint":"https://brellix.app/api/v1/check")"), std::string::npos);
}

TEST(RuntimeDocumentMigrations, LoginPolicyChecksACompleteDocument) {
  const std::string real_hash = support::hash_password("entrance").value();
  auto required = [](std::string_view hash) {
    std::string doc(kRequiredOnly);
    const std::string disabled = R"({"mode":"disabled"})";
    return doc.replace(doc.find(disabled), disabled.size(),
                       R"({"mode":"required","password_hash":")" + std::string(hash) + R"("})");
  };
  auto level = [](std::string_view value) {
    std::string doc(kRequiredOnly);
    return doc.replace(doc.find(R"("unregisteredLevel":1)"), 21, "\"unregisteredLevel\":" + std::string(value));
  };
  check_cases(
      upgrade_runtime_document_login_policy,
      {
          {"written form kept", std::string(kRequiredOnly), text(rewritten(kRequiredOnly))},
          {"alias, retired key and spacing rewritten",
           with(R"( "extendedReportAlias" : "Nap", "shareErrorInform" : {"x":[1]} )"),
           text(rewritten(with(R"("displayName":"Nap")")))},
          {"unregistered level 0", level("0"), text(rewritten(level("0")))},
          {"unregistered level 3", level("3"), failure(Error::UnregisteredLevelOutOfRange)},
          {"unregistered level -1", level("-1"), failure(Error::UnregisteredLevelOutOfRange)},
          {"required password with a fresh hash", required(real_hash), text(rewritten(required(real_hash)))},
          {"required password with a stored hash", required(kStoredHash), text(rewritten(required(kStoredHash)))},
          {"required password with a bcrypt hash", required("$2b$12$abcdefghijklmnopqrstuv"),
           failure(Error::InvalidCommonPasswordHash)},
          {"required password with an empty hash", required(""), failure(Error::InvalidCommonPasswordHash)},
          {"four-key form", R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3})",
           failure(Error::UnreadableDocument)},
          {"complete document with an unknown key", with(R"("winmxDetect":true)"),
           failure(Error::UnreadableDocument)},
      });
}

TEST(RuntimeDocumentMigrations, CommonPasswordHashRule) {
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  const std::string tail = std::string(kSalt) + "$" + std::string(kHash32);
  struct HashCase {
    std::string hash;
    bool valid;
  };
  const HashCase cases[] = {
      {kStoredHash, true},
      {support::hash_password("x").value(), true},
      {"$argon2i$v=19$m=19456,t=2,p=1$" + tail, false},
      {"$argon2d$v=19$m=19456,t=2,p=1$" + tail, false},
      {"$argon2id$v=16$m=19456,t=2,p=1$" + tail, false},
      {"$argon2id$m=19456,t=2,p=1$" + tail, false},
      {"$argon2id$v=19$m=4096,t=2,p=1$" + tail, false},
      {"$argon2id$v=19$m=19456,t=3,p=1$" + tail, false},
      {"$argon2id$v=19$m=19456,t=2,p=2$" + tail, false},
      {"$argon2id$v=19$m=19456,t=2,p=1,keyid=AA$" + tail, false},
      {"$argon2id$v=19$t=2,m=19456,p=1$" + tail, false},
      {prefix + "$" + std::string(kHash32), false},                      // no salt
      {prefix + std::string(kSalt), false},                              // no hash
      {prefix + std::string(kSalt) + "$", false},                        // empty hash
      {prefix + std::string(kSalt) + "$AAECAwQFBgcICQoLDA0ODw", false},  // 16-byte hash
      {prefix + std::string(kSalt) + "$" + std::string(kHash32) + "=", false},
      {prefix + std::string(kSalt) + "==$" + std::string(kHash32), false},
      {prefix + "c29t*XNhbHQ$" + std::string(kHash32), false},
      {prefix + tail + "$AA", false},
      {" " + kStoredHash, false},
      {"", false},
  };
  for (const HashCase& c : cases) EXPECT_EQ(check_common_password_hash(c.hash), c.valid) << c.hash;
}

TEST(RuntimeDocumentMigrations, RetiredWinmxKeysAreDropped) {
  const std::string kept = with(R"("motd":"hello","maxConnectionsPerIp":7)");
  check_cases(drop_retired_runtime_keys,
              {
                  {"winmxDetect removed, other settings kept", with(R"("motd":"hello","winmxDetect":true,"maxConnectionsPerIp":7)"),
                   text(rewritten(kept))},
                  {"all three removed, any values",
                   with(R"("winmxBlock":[1,{"a":null}],"motd":"hello","winmxjBlock":"x","winmxDetect":null,"maxConnectionsPerIp":7)"),
                   text(rewritten(kept))},
                  {"without the keys still written in the writer's form",
                   R"({ "unregisteredLevel":1, "announcementEnabled":false, "serverFqdn":"a", "maxSessions":100,)"
                   R"( "maxPayload":8192, "loginTimeoutMillis":30000, "protocolLocale":"ja-JP",)"
                   R"( "allowUnregistered":true, "commonPassword":{"mode":"disabled"}, "announcementSenderKey":"k" })",
                   text(rewritten(kRequiredOnly))},
                  {"positional form of 83 elements", positional(kRequiredOnly, 83), text(rewritten(kRequiredOnly))},
                  {"another retired-looking key", with(R"("winmxFilter":true)"), failure(Error::UnreadableDocument)},
                  {"a top-level string", R"("winmxDetect")", failure(Error::UnreadableDocument)},
                  {"not JSON", R"({"winmxDetect":)", failure(Error::NotJson)},
                  {"empty text", "", failure(Error::NotJson)},
              });
}

TEST(RuntimeDocumentMigrations, MaxSessionsCeiling) {
  auto sessions = [](std::string_view value) {
    std::string doc(kRequiredOnly);
    return doc.replace(doc.find(R"("maxSessions":100)"), 17, "\"maxSessions\":" + std::string(value));
  };
  struct ClampCase {
    std::string input;
    std::uint64_t stored;
    bool clamped;
    std::uint64_t previous;
  };
  const ClampCase cases[] = {
      {sessions("70000"), 65535, true, 70000},
      {sessions("65536"), 65535, true, 65536},
      {sessions("18446744073709551615"), 65535, true, 18446744073709551615u},
      {sessions("65535"), 65535, false, 65535},
      {sessions("0"), 0, false, 0},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = clamp_max_sessions_in_runtime_document(c.input);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->clamped, c.clamped);
    EXPECT_EQ(result->previous, c.previous);
    EXPECT_EQ(result->text, rewritten(sessions(std::to_string(c.stored))));
  }

  // Rewritten even when nothing is clamped.
  auto spaced = clamp_max_sessions_in_runtime_document(with(R"( "extendedReportAlias" : "x" )"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text, rewritten(with(R"("displayName":"x")")));

  for (std::string_view bad : {"", "{}", R"({"maxSessions":70000})", "[1]"}) {
    auto result = clamp_max_sessions_in_runtime_document(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, Error::UnreadableDocument);
  }
}

// A document the older reader cannot take carries that reader's words.
TEST(RuntimeDocumentMigrations, FailureCarriesTheReadersWords) {
  auto failed = upgrade_runtime_document_protocol_locale(R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::UnreadableDocument);
  EXPECT_EQ(failed.error().detail, "missing field `loginTimeoutMillis` at line 1 column 49");
}

}  // namespace
}  // namespace brellix::settings
