// The request documents of the built program's administration routes, as
// the password-less local administrator sees them: the user actions, the
// import steps and the log-output settings read their bodies by their key
// tables (unknown keys, null where a key allows it, action and target
// words, account ids in every written form, typed values), and the
// import scan answers whatever keeps its body from reading with its own
// error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;

constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";

class ServeRequestDocumentsTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body,
                              std::string extra_headers = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n" +
                          "Content-Type: application/json\r\n" + extra_headers;
    return ask(admin_port_, method, path, headers, std::move(body));
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

struct Case {
  std::string_view method;
  std::string_view path;
  std::string body;
  unsigned status;
  std::string answer;  // the whole body of the answer
};

TEST_F(ServeRequestDocumentsTest, BodiesAreReadByTheirKeyTables) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  constexpr std::string_view kOnline = "/api/v1/admin/users/online/actions";
  constexpr std::string_view kRegistered = "/api/v1/admin/users/registered/actions";
  constexpr std::string_view kScan = "/api/v1/admin/import/tolvane/scan";
  constexpr std::string_view kPreview = "/api/v1/admin/import/tolvane/preview";
  constexpr std::string_view kApply = "/api/v1/admin/import/tolvane/apply";
  const std::string missing_folder = (dir_.path() / "no-such-folder").string();
  const std::string hyphenated = "0123abcd-4567-89ab-cdef-0123456789ab";
  const std::string simple = "0123ABCD456789abcdef0123456789ab";
  const std::string registered_not_found = R"({"results":[{"id":")" + hyphenated + R"(","result":"not_found"}]})";

  const Case cases[] = {
      // Online actions: keys outside the table, words outside the list,
      // null for the level and the reason.
      {"POST", kOnline, R"({"action":"disconnect","names":["nobody"],"x":1})", 422,
       std::string(kData) +
           "unknown field `x`, expected one of `action`, `names`, `level`, `reason` at line 1 column 45"},
      {"POST", kOnline, R"({"action":"explode","names":["nobody"]})", 422,
       std::string(kData) +
           "action: unknown variant `explode`, expected one of `disconnect`, `toggleMuzzle`, `toggleCloak`, "
           "`idBan`, `ipBan`, `setLevel`, `nuke`, `register` at line 1 column 19"},
      {"POST", kOnline, R"({"action":"delete","names":["nobody"]})", 422,
       std::string(kData) +
           "action: unknown variant `delete`, expected one of `disconnect`, `toggleMuzzle`, `toggleCloak`, "
           "`idBan`, `ipBan`, `setLevel`, `nuke`, `register` at line 1 column 18"},
      // A word is a string or a one-entry object: any other value there is
      // refused by the JSON reading itself.
      {"POST", kOnline, R"({"action":1,"names":["nobody"]})", 400,
       std::string(kSyntax) + "action: expected value at line 1 column 11"},
      {"POST", kOnline, R"({"action":null,"names":["nobody"]})", 400,
       std::string(kSyntax) + "action: expected value at line 1 column 11"},
      {"POST", kOnline, R"({"action":"disconnect","names":["nobody"],"level":null,"reason":null})", 200,
       R"({"results":[{"name":"nobody","result":"not_found"}]})"},
      // Registered actions: the same, and the account id without hyphens.
      {"POST", kRegistered, R"({"action":"delete","ids":[")" + hyphenated + R"("],"y":true})", 422,
       std::string(kData) +
           "unknown field `y`, expected one of `action`, `ids`, `level`, `reason` at line 1 column 69"},
      {"POST", kRegistered, R"({"action":"register","ids":[")" + hyphenated + R"("]})", 422,
       std::string(kData) +
           "action: unknown variant `register`, expected one of `delete`, `idBan`, `ipBan`, `setLevel`, "
           "`toggleMuzzle`, `toggleCloak` at line 1 column 20"},
      {"POST", kRegistered, R"({"action":"delete","ids":[")" + hyphenated + R"("],"level":null,"reason":null})", 200,
       registered_not_found},
      {"POST", kRegistered, R"({"action":"delete","ids":[")" + simple + R"("]})", 200, registered_not_found},
      {"POST", kRegistered, R"({"action":"delete","ids":[")" + hyphenated + R"(","0123"]})", 422,
       std::string(kData) + R"(ids[1]: invalid value: string "0123", expected UUID at line 1 column 71)"},
      // The scan answers every unreadable body with its own error.
      {"POST", kScan, R"({"folder":")" + missing_folder + R"(","x":1})", 400, R"({"error":"invalid-request"})"},
      {"POST", kScan, R"({"folder":"a","folder":")" + missing_folder + R"("})", 400, R"({"error":"invalid-request"})"},
      // Preview and apply refuse keys outside their tables; a target word
      // outside the list is refused where it stands.
      {"POST", kPreview, R"({"folder":"a","targets":["users"],"x":1})", 422,
       std::string(kData) + "unknown field `x`, expected one of `folder`, `targets`, `channels` at line 1 column 37"},
      {"POST", kPreview, R"({"folder":"a","targets":["users","bogus"]})", 422,
       std::string(kData) +
           "targets[1]: unknown variant `bogus`, expected one of `settings`, `users`, `bans`, `channels`, "
           "`links` at line 1 column 40"},
      {"POST", kApply, R"({"folder":"a","previewId":1,"x":1})", 422,
       std::string(kData) + "unknown field `x`, expected `folder` or `previewId` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << "\n" << answer.body;
    EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
  }

  // The log-output settings take a number or null for the expiry (which
  // the route then ignores), nothing else.
  constexpr std::string_view kLogOutput = "/api/v1/settings/log-output";
  const auto current = ask(admin_port_, "GET", kLogOutput,
                           "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n");
  ASSERT_EQ(current.status, 200u) << current.body;
  const auto revision = Json::parse(current.body)["revision"].get<std::uint64_t>();
  const std::string if_match = "If-Match: \"" + std::to_string(revision) + "\"\r\n";
  const std::string flags = R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)";
  const Case log_output_refusals[] = {
      {"PUT", kLogOutput, flags + R"("diagnosticLogExpiresAt":"soon"})", 422,
       std::string(kData) +
           R"(diagnosticLogExpiresAt: invalid type: string "soon", expected u64 at line 1 column 94)"},
      {"PUT", kLogOutput, flags + R"("diagnosticLogExpiresAt":-1})", 422,
       std::string(kData) + "diagnosticLogExpiresAt: invalid value: integer `-1`, expected u64 at line 1 column 90"},
  };
  for (const auto& c : log_output_refusals) {
    const auto answer = call(c.method, c.path, c.body, if_match);
    EXPECT_EQ(answer.status, c.status) << c.body << "\n" << answer.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  const auto accepted = call("PUT", kLogOutput, flags + R"("diagnosticLogExpiresAt":null})", if_match);
  EXPECT_EQ(accepted.status, 200u) << accepted.body;

  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
