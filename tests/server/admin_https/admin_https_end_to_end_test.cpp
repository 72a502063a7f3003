// The built server with the fake dynamic-DNS service in a network namespace
// of its own, and a second namespace joined to it by a veth pair for a
// remote administrator. Through the routes an account is linked and a host
// created (the server name follows the primary host), exposure becomes
// external with a password, HTTPS is switched on and a certificate applied
// for (the exposure takes the wider address at the next start, so the server
// is restarted between the two). Before the certificate the remote peer is closed unanswered and the refusal line
// is written; after it the peer's TLS connection is presented the issued
// certificate for its name and logs in, and the client listener's STARTTLS
// presents the same certificate. SIGTERM ends the server with 0.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "admin_https/store.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/main_database.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"

namespace brellix::admin_https {
namespace {

using brellix::testing::wait_exit;

constexpr std::string_view kHost = "myhost.example.net";

// Runs inside `unshare -rn` as the namespace's root: $1 the work folder, $2
// the fake, $3 the server, $4 the data root, $5 the e2e tool, $6 the OpenNap
// port. Writes every observation into the work folder.
constexpr std::string_view kScript = R"SH(
W=$1; FAKE=$2; SERVER=$3; ROOT=$4; TOOL=$5; NAP=$6
ADMIN=127.0.0.1:18080; ORIGIN="Origin: http://$ADMIN"
ip link set lo up || exit 9
ip link add v0 type veth peer name v1 || exit 9
ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up || exit 9
unshare -n sh -c 'echo $$ > "$0/b.pid"; exec sleep 400' "$W" &
while [ ! -s "$W/b.pid" ]; do sleep 0.05; done
B=$(cat "$W/b.pid")
ip link set v1 netns "$B" || exit 9
nsenter -t "$B" -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev v1 && ip link set v1 up' || exit 9
remote() { nsenter -t "$B" -n "$@"; }
HOSTS='{"hosts":[{"fqdn":"myhost.example.net","hostname":"myhost","ipv4":null,"status":"active","certificate":null}],"limit":5}'
"$FAKE" --dir "$W" --port4 8443 --port6 8444 --lifetime 300 --log "$W/requests.log" \
  --issue myhost.example.net --reply GET /api/v1/hosts 200 "$HOSTS" \
  --reply POST /api/v1/hosts 201 '{"fqdn":"myhost.example.net"}' \
  --reply GET /api/ip 200 '{"ip":"198.51.99.1"}' --reply GET /nic/update 200 'good 198.51.99.1' > "$W/fake.out" 2>&1 &
while [ ! -s "$W/fake.out" ]; do sleep 0.05; done
unset BRELLIX_PELLAR_OFFLINE
export BRELLIX_PELLAR_ROOT=https://127.0.0.1:8443 BRELLIX_PELLAR_IPV6_ROOT=https://[::1]:8444 BRELLIX_OUTBOUND_CA_FILE="$W/fake-pellar-ca.pem"
ready() { for i in $(seq 100); do curl -s -o /dev/null "http://$ADMIN/api/v1/auth/session" && return; sleep 0.1; done; }
api() { curl -s -o "$W/$1.json" -w '%{http_code}' -X "$2" -H 'Content-Type: application/json' -H "$ORIGIN" "${@:5}" -d "$4" "http://$ADMIN$3" > "$W/$1.status"; }
# The first run: the password-less local administrator links, creates, switches on and opens the exposure.
"$SERVER" serve --data-root "$ROOT" --admin-bind "$ADMIN" > "$W/first.log" 2>&1 &
S=$!
ready
api account PUT /api/v1/admin/pellar/account '{"email":"op@example.net","password":"Link-Pass-4711"}'
api host POST /api/v1/admin/pellar/hosts '{"hostname":"myhost","domain":"example.net"}'
curl -s "http://$ADMIN/api/v1/admin/settings/server-name" > "$W/server-name.json"
api on PUT /api/v1/admin/admin-https '{"enabled":true}'
curl -s -D "$W/access.head" -o /dev/null "http://$ADMIN/api/v1/admin/settings/admin-access"
ETAG=$(grep -i '^etag:' "$W/access.head" | tr -d '\r' | cut -d' ' -f2)
api access PUT /api/v1/admin/settings/admin-access '{"exposure":"external","passwordEnabled":true,"username":"root","password":"Admin-Pass-1234"}' -H "If-Match: $ETAG"
kill -TERM $S; wait $S; echo $? > "$W/first.code"
# The second run listens on every address under the external exposure.
"$SERVER" serve --data-root "$ROOT" --admin-bind 0.0.0.0:18080 > "$W/server.log" 2>&1 &
S=$!
ready
remote curl -s -m 5 -o /dev/null "http://10.77.0.1:18080/api/v1/auth/session"; echo $? > "$W/refused.code"
curl -s -c "$W/jar" -H 'Content-Type: application/json' -H "$ORIGIN" -d '{"username":"root","password":"Admin-Pass-1234"}' "http://$ADMIN/api/v1/auth/login" > "$W/login.json"
CSRF=$(sed 's/.*"csrfToken":"\([0-9a-f]*\)".*/\1/' "$W/login.json")
api apply POST /api/v1/admin/admin-https/apply '' -b "$W/jar" -H "X-Brellix-Csrf: $CSRF"
remote curl -s -m 10 -o "$W/remote-login.json" -w '%{http_code}' --cacert "$W/fake-pellar-ca.pem" \
  --resolve myhost.example.net:18080:10.77.0.1 -H 'Content-Type: application/json' -H 'Origin: https://myhost.example.net:18080' \
  -d '{"username":"root","password":"Admin-Pass-1234"}' https://myhost.example.net:18080/api/v1/auth/login > "$W/remote-login.status"
remote openssl s_client -connect 10.77.0.1:18080 -servername myhost.example.net < /dev/null 2>/dev/null \
  | openssl x509 -noout -fingerprint -sha256 > "$W/remote.fingerprint"
"$TOOL" starttls 127.0.0.1 "$NAP" > "$W/starttls.out"
curl -s -b "$W/jar" "http://$ADMIN/api/v1/admin/admin-https" > "$W/status.json"
kill -TERM $S; wait $S; echo $? > "$W/exit.code"
kill "$B" 2>/dev/null
)SH";

class ServeAdminHttpsTest : public brellix::testing::ServeFixture {};

std::string text_of(const std::filesystem::path& path) { return brellix::testing::read_file(path); }

TEST_F(ServeAdminHttpsTest, ARemoteAdministratorIsServedTheIssuedCertificateOnceApplied) {
  const auto work = dir_.path() / "work";
  std::filesystem::create_directories(work);
  {
    const auto log = work / "probe.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto probe = platform::spawn_child({"/usr/bin/env", "unshare", "-rn", "sh", "-c",
                                        "ip link set lo up && ip link add v0 type veth peer name v1"},
                                       fd);
    ::close(fd);
    if (!probe || wait_exit(*probe) != 0) GTEST_SKIP() << "no private network namespace with veth: " << text_of(log);
  }
  prepare_data_root([](settings::OpenNapSettings& changed) { changed.open_nap_tls_enabled = true; });
  if (HasFatalFailure()) return;
  const auto fake = program_.parent_path() / ".." / "tests" / "brellix-fake-pellar";
  const auto tool = program_.parent_path() / ".." / "tests" / "brellix-web-e2e-tool";
  ASSERT_TRUE(std::filesystem::exists(fake) && std::filesystem::exists(tool));
  const auto script = work / "flow.sh";
  std::ofstream(script) << kScript;
  const auto log = logs_.path() / "flow.log";
  log_ = work / "server.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto spawned = platform::spawn_child({"/usr/bin/env", "unshare", "-rn", "bash", script.string(), work.string(),
                                        fake.string(), program_.string(), root_.string(), tool.string(),
                                        std::to_string(port_)},
                                       fd);
  ::close(fd);
  ASSERT_TRUE(spawned);
  children_.push_back(*spawned);
  ASSERT_EQ(wait_exit(*spawned), 0) << text_of(log);

  EXPECT_EQ(text_of(work / "account.status"), "200") << text_of(work / "account.json");
  EXPECT_EQ(text_of(work / "host.status"), "200") << text_of(work / "host.json");
  EXPECT_NE(text_of(work / "host.json").find(R"("serverNameSaved":true)"), std::string::npos);
  EXPECT_NE(text_of(work / "server-name.json").find(std::string(kHost)), std::string::npos)
      << text_of(work / "server-name.json");
  EXPECT_EQ(text_of(work / "on.status"), "200") << text_of(work / "on.json");
  EXPECT_EQ(text_of(work / "access.status"), "200") << text_of(work / "access.json");
  EXPECT_EQ(text_of(work / "first.code"), "0\n") << text_of(work / "first.log");
  // While HTTPS is not usable the remote peer is closed unanswered (curl:
  // an empty reply or a reset, never an HTTP answer).
  const auto refused = text_of(work / "refused.code");
  EXPECT_TRUE(refused == "52\n" || refused == "56\n") << refused;
  const auto lines = text_of(work / "server.log");
  EXPECT_NE(lines.find("BRELLIX_ADMIN_REMOTE_REFUSED exposure=external reason=https-not-usable"), std::string::npos)
      << lines;
  EXPECT_EQ(text_of(work / "apply.status"), "200") << text_of(work / "apply.json");
  EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS host=myhost.example.net result=received"), std::string::npos) << lines;
  EXPECT_NE(text_of(work / "status.json").find(R"("serving":"https")"), std::string::npos)
      << text_of(work / "status.json");

  // The remote peer verifies the issued certificate for its name and logs in.
  EXPECT_EQ(text_of(work / "remote-login.status"), "200") << text_of(work / "remote-login.json");
  EXPECT_NE(text_of(work / "remote-login.json").find(R"("authenticated":true)"), std::string::npos)
      << text_of(work / "remote-login.json");
  // Both listeners present the same certificate.
  std::string fingerprint = text_of(work / "remote.fingerprint");
  const auto equals = fingerprint.find('=');
  ASSERT_NE(equals, std::string::npos) << fingerprint;
  fingerprint = fingerprint.substr(equals + 1);
  std::erase(fingerprint, ':');
  std::erase(fingerprint, '\n');
  for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(text_of(work / "starttls.out"), "fingerprint " + fingerprint + "\n");
  EXPECT_EQ(text_of(work / "exit.code"), "0\n") << lines;
  // No password in any line.
  EXPECT_EQ(lines.find("Link-Pass-4711"), std::string::npos);
  EXPECT_EQ(text_of(work / "first.log").find("Link-Pass-4711"), std::string::npos);
  EXPECT_EQ(lines.find("Admin-Pass-1234"), std::string::npos);
}

// The stored state in its list form, read at start: a list that ends before
// optional elements gives them their absent value, and only a missing
// required element (or one too many) makes the state unreadable, naming
// that element's place in the document's own words.
TEST_F(ServeAdminHttpsTest, AStoredStateListMayEndBeforeItsOptionalElements) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  struct Row {
    std::string_view json;
    std::string_view unreadable;  // the line's error, empty when none is due
  };
  const Row rows[] = {
      {R"({"hosts":[["a.example"]]})", ""},
      {R"({"hosts":[["a.example",null,["pending",null,5]]]})", ""},
      {R"({"remote":["a.example","pending"]})", "invalid length 3, expected struct StoredRemote with 4 elements"},
      {R"({"hosts":[[]]})", "invalid length 0, expected struct StoredHost with 4 elements"},
      {R"({"lastResult":["ok",1,2]})", "invalid length 3, expected fewer elements in array"},
  };
  int start = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    {
      auto connection = persistence::open_main_database_file(root_ / "main.sqlite");
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->execute_batch(
          "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES ('admin_https', 1, '" +
          std::string(row.json) +
          "', '2026-01-01T00:00:00Z', 'test') ON CONFLICT(section) DO UPDATE SET json_value = excluded.json_value"));
    }
    log_ = logs_.path() / ("serve-" + std::to_string(++start) + ".log");
    const int server = serve(log_);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(wait_accepting()) << server_log();
    stop_server(server);
    const std::string lines = server_log();
    if (row.unreadable.empty()) {
      EXPECT_EQ(lines.find("BRELLIX_ADMIN_HTTPS_UNREADABLE"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find("BRELLIX_ADMIN_HTTPS_UNREADABLE error=" + std::string(row.unreadable) + "\n"),
                std::string::npos)
          << lines;
    }
  }
}

// A stored document that does not read, written while the server runs:
// each status read answers unavailable and writes the UNREADABLE line; a
// key given twice, at the top or in a host entry, is such a document. A
// readable one is answered again.
TEST_F(ServeAdminHttpsTest, AStoredDocumentThatDoesNotReadLeavesTheStatusUnavailable) {
  prepare_data_root();
  const std::uint16_t admin_port = brellix::testing::free_loopback_port();
  const int server = serve_admin(admin_port, logs_.path() / "server.log");
  ASSERT_GT(server, 0);
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(admin_port) + "\r\n";
  const auto store = [&](std::string_view text) {
    auto connection = persistence::open_main_database_file(root_ / "main.sqlite");
    ASSERT_TRUE(connection);
    ASSERT_TRUE(open_nap_tls::upsert_settings_section_value(*connection, kAdminHttpsSection, text, "test"));
  };
  struct Case {
    std::string_view document;
    unsigned status;
  };
  const Case cases[] = {
      {R"({"enabled":true,"lastCheckAt":1.5})", 503},
      {R"({"enabled":false,"lastCheckAt":0,"enabled":true})", 503},
      {R"({"hosts":[{"host":"a.example.net","lastResult":null,"host":"b.example.net"}]})", 503},
      {R"({"enabled":false,"lastCheckAt":0,"extra":1})", 200},
  };
  for (const auto& [document, status] : cases) {
    ASSERT_NO_FATAL_FAILURE(store(document));
    const auto before = server_log().size();
    auto answer = admin::testing::ask(admin_port, "GET", "/api/v1/admin/admin-https", origin);
    EXPECT_EQ(answer.status, status) << document << " " << answer.body;
    const auto unreadable = [&] {
      return server_log().find("BRELLIX_ADMIN_HTTPS_UNREADABLE error=", before) != std::string::npos;
    };
    if (status == 503) {
      EXPECT_TRUE(brellix::testing::wait_until(unreadable, brellix::testing::kDefaultWaitBound,
                                               std::chrono::milliseconds(20)))
          << document << "\n" << server_log();
    } else {
      EXPECT_FALSE(unreadable()) << document << "\n" << server_log();
    }
    if (status == 503) {
      EXPECT_NE(answer.body.find("admin_https_unavailable"), std::string::npos) << answer.body;
    }
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::admin_https
