// The SMTP transport against a real SMTP server on loopback: Debian's
// aiosmtpd, started by the test in plain, STARTTLS and implicit-TLS modes
// with a certificate the test makes, checking what the server received.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail/reissue_mail.h"
#include "mail/smtp_transport.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"
#include "testkit/test_certificates.h"
#include "testkit/wait.h"

extern char** environ;

namespace brellix::mail {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Listens on an ephemeral loopback port (printed first), accepts the
// credentials mailer / secret-pw, and appends each message to the out file
// with what the session looked like.
constexpr std::string_view kServer = R"PY(
import asyncio, ssl, sys, warnings
warnings.simplefilter("ignore")
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
mode, cert, key, out = sys.argv[1:5]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, 'a') as f:
            f.write('FROM %s\n' % envelope.mail_from)
            f.write('TO %s\n' % ','.join(envelope.rcpt_tos))
            f.write('AUTH %s\n' % (session.auth_data.login.decode() if session.authenticated else '-'))
            f.write('TLS %s\n' % ('yes' if server.transport.get_extra_info('ssl_object') else 'no'))
            f.write(envelope.content.decode('utf-8', 'replace').replace('\r\n', '\n'))
            f.write('.END\n')
        return '250 OK'

def check(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b'mailer' and auth_data.password == b'secret-pw'
    return AuthResult(success=ok, auth_data=auth_data)

async def main():
    tls = None
    if mode != 'plain':
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)
    def factory():
        return SMTP(Handler(), hostname='localhost', authenticator=check, auth_require_tls=False,
                    require_starttls=(mode == 'starttls'), tls_context=tls if mode == 'starttls' else None)
    server = await asyncio.get_running_loop().create_server(factory, '127.0.0.1', 0,
                                                             ssl=tls if mode == 'implicit' else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
)PY";

// A self-signed certificate for localhost, its own trust anchor.
std::pair<std::string, std::string> make_certificate() {
  const std::int64_t now = std::time(nullptr);
  auto made = brellix::testing::make_self_signed_certificate("localhost", now - 3600, now + 3600, {"DNS:localhost"}, true);
  return {std::move(made.certificate_pem), std::move(made.key_pem)};
}

bool aiosmtpd_present() {
  if (access(kPython, X_OK) != 0) return false;
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

class SmtpServer {
 public:
  SmtpServer(const std::filesystem::path& dir, std::string mode) : out_(dir / (mode + ".out")) {
    testing::write_file(dir / "server.py", kServer);
    const auto [cert, key] = make_certificate();
    testing::write_file(dir / "cert.pem", cert);
    testing::write_file(dir / "key.pem", key);
    ca_file_ = (dir / "cert.pem").string();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    const std::string script = (dir / "server.py").string();
    const std::string key_path = (dir / "key.pem").string();
    const std::string out = out_.string();
    std::vector<char*> argv{const_cast<char*>(kPython), const_cast<char*>(script.c_str()), mode.data(),
                            ca_file_.data(), const_cast<char*>(key_path.c_str()), const_cast<char*>(out.c_str()),
                            nullptr};
    if (posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    FILE* reader = fdopen(pipe_ends[0], "r");
    char line[32] = {};
    if (reader && std::fgets(line, sizeof line, reader)) port_ = static_cast<std::uint16_t>(std::atoi(line));
    if (reader) std::fclose(reader);
  }
  ~SmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // What the server wrote, once a message has arrived.
  std::string received() const {
    std::string text;
    auto ended = [&] { return (text = testing::read_file(out_)).find(".END\n") != std::string::npos; };
    if (brellix::testing::wait_until(ended, std::chrono::seconds(5), std::chrono::milliseconds(10))) return text;
    return {};
  }

 private:
  std::filesystem::path out_;
  std::string ca_file_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::optional<std::vector<std::uint8_t>> secret(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class SmtpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!aiosmtpd_present()) {
      GTEST_SKIP() << "Debian's python3-aiosmtpd is not installed (scripts/bootstrap installs it)";
    }
  }

  SmtpTransportSettings settings_for(const SmtpServer& server, persistence::SmtpTransportSecurity security) {
    SmtpTransportSettings settings;
    settings.host = security == persistence::SmtpTransportSecurity::None ? "127.0.0.1" : "localhost";
    settings.port = server.port();
    settings.security = security;
    settings.username = "mailer";
    settings.connect_timeout = std::chrono::milliseconds(5000);
    settings.ca_file = server.ca_file();
    return settings;
  }

  MailMessage message() const {
    return MailMessage{"server@example.org", "user@example.org", "Password reset notice",
                       compose_reissue_mail_body("Tmp-1234", 15, settings::ProtocolLocale::En)};
  }

  brellix::testing::TempDir dir_;
};

// Each transport security delivers the message with the credentials, over
// TLS where it says so, with the body intact.
TEST_F(SmtpTransportTest, DeliversInEachTransportSecurity) {
  using Security = persistence::SmtpTransportSecurity;
  struct Case {
    std::string mode;
    Security security;
    std::string_view tls;
  };
  const Case cases[] = {{"plain", Security::None, "TLS no"},
                        {"starttls", Security::StartTls, "TLS yes"},
                        {"implicit", Security::ImplicitTls, "TLS yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    brellix::testing::TempDir dir;
    SmtpServer server(dir.path(), c.mode);
    ASSERT_NE(server.port(), 0);
    ASSERT_EQ(send_mail(settings_for(server, c.security), secret("secret-pw"), message()), MailOutcome::Delivered);
    const std::string received = server.received();
    EXPECT_NE(received.find("FROM server@example.org\nTO user@example.org\nAUTH mailer\n"), std::string::npos)
        << received;
    EXPECT_NE(received.find(c.tls), std::string::npos) << received;
    EXPECT_NE(received.find("Subject: Password reset notice\n"), std::string::npos) << received;
    EXPECT_NE(received.find("Content-Transfer-Encoding: 7bit\n"), std::string::npos) << received;
    EXPECT_NE(received.find("\nTemporary password: Tmp-1234\n"), std::string::npos) << received;
  }
}

TEST_F(SmtpTransportTest, AUserNameWithoutAPasswordSendsWithoutCredentials) {
  SmtpServer server(dir_.path(), "plain");
  ASSERT_NE(server.port(), 0);
  ASSERT_EQ(send_mail(settings_for(server, persistence::SmtpTransportSecurity::None), std::nullopt, message()),
            MailOutcome::Delivered);
  EXPECT_NE(server.received().find("AUTH -\n"), std::string::npos);
}

TEST_F(SmtpTransportTest, AnUntrustedOrMisnamedCertificateIsRefused) {
  SmtpServer server(dir_.path(), "implicit");
  ASSERT_NE(server.port(), 0);
  auto settings = settings_for(server, persistence::SmtpTransportSecurity::ImplicitTls);
  // Another anchor than the server's certificate.
  brellix::testing::TempDir other;
  brellix::testing::write_file(other.path() / "ca.pem", make_certificate().first);
  settings.ca_file = (other.path() / "ca.pem").string();
  EXPECT_EQ(send_mail(settings, secret("secret-pw"), message()), MailOutcome::TransportFailed);
  // The right anchor, but a host name the certificate does not carry.
  settings = settings_for(server, persistence::SmtpTransportSecurity::ImplicitTls);
  settings.host = "127.0.0.1";
  EXPECT_EQ(send_mail(settings, secret("secret-pw"), message()), MailOutcome::TransportFailed);
}

TEST(SmtpTransportBuild, TlsNeedsAHostNameACertificateCanCarry) {
  using Security = persistence::SmtpTransportSecurity;
  SmtpTransportSettings settings;
  settings.port = 465;
  for (auto security : {Security::StartTls, Security::ImplicitTls}) {
    settings.security = security;
    for (std::string_view host : {"", "bad host", "a..b", "host/path", "-\x01"}) {
      settings.host = host;
      auto built = build_smtp_transport(settings, std::nullopt);
      ASSERT_FALSE(built) << host;
      EXPECT_EQ(built.error().kind, MailErrorKind::InvalidHost);
    }
    settings.host = "mail.example.org";
    EXPECT_TRUE(build_smtp_transport(settings, std::nullopt));
  }
  settings.security = Security::None;
  settings.host = "";
  EXPECT_FALSE(build_smtp_transport(settings, std::nullopt));
}

TEST(ReissueMailBody, SixParagraphsSeparatedByBlankLines) {
  const std::string body = compose_reissue_mail_body("Tmp-1234", 15, settings::ProtocolLocale::En);
  EXPECT_EQ(body,
            "Your password has been reset.\n\n"
            "Temporary password: Tmp-1234\n\n"
            "Valid for: 15 minutes from issue\n\n"
            "Logging in with this password makes it your new password.\n\n"
            "If it expires, your previous password keeps working.\n\n"
            "If you did not expect this, contact the server administrator.\n");
  const std::string japanese = compose_reissue_mail_body("Tmp-1234", 15, settings::ProtocolLocale::JaJp);
  EXPECT_EQ(japanese.find('\r'), std::string::npos);
  EXPECT_NE(japanese.find("Tmp-1234"), std::string::npos);
  EXPECT_NE(japanese.find("15"), std::string::npos);
}

TEST(MailMessageFormat, HeadersThenTheBodyInTheEncodingThatSuitsIt) {
  MailMessage message{"a@example.org", "b@example.org", "パスワード", "line\n"};
  EXPECT_EQ(format_mail_message(message, "Thu, 01 Jan 2026 00:00:00 +0000", "<id@host>"),
            "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
            "From: <a@example.org>\r\n"
            "To: <b@example.org>\r\n"
            "Subject: =?UTF-8?B?44OR44K544Ov44O844OJ?=\r\n"
            "Message-ID: <id@host>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "line\r\n");

  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    std::string encoded;  // the body as it goes out
  };
  const std::string long_line(79, 'a');
  const Case cases[] = {
      {"short ASCII lines", "one\ntwo", "7bit", "one\r\ntwo\r\n"},
      {"a line over 78 characters", long_line + "\n", "quoted-printable",
       std::string(75, 'a') + "=\r\naaaa\r\n"},
      {"a mostly ASCII line with an equals sign and a blank at its end", "na\u00efve a=b and the rest of the line \n",
       "quoted-printable", "na=C3=AFve a=3Db and the rest of the line=20\r\n"},
      {"Japanese", "パスワード\n", "base64", "44OR44K544Ov44O844OJCg==\r\n"},
      {"a control character", "abcdefgh\x01", "quoted-printable", "abcdefgh=01\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = format_mail_message({"a@example.org", "b@example.org", "s", c.body}, "d", "<i>");
    ASSERT_TRUE(text);
    const auto head_end = text->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(text->find("Content-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos);
    EXPECT_EQ(text->substr(head_end + 4), c.encoded);
  }
  // Text that is not UTF-8 cannot be composed.
  EXPECT_FALSE(format_mail_message({"a@example.org", "b@example.org", "s", "\xff"}, "d", "<i>"));
  EXPECT_FALSE(format_mail_message({"a@example.org", "b@example.org", "\xc3", "b"}, "d", "<i>"));
}

}  // namespace
}  // namespace brellix::mail

namespace brellix::mail {
namespace {

// The reissue sender reads the stored settings and the stored password.
TEST_F(SmtpTransportTest, TheReissueSenderUsesTheStoredSettings) {
  auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
  ASSERT_TRUE(database);
  SmtpMailSender sender(*database, settings::ProtocolLocale::En);
  EXPECT_EQ(sender.send_temporary_password("user@example.org", "bob", "Tmp-1234"),
            persistence::MailOutcome::Unconfigured);

  SmtpServer server(dir_.path(), "plain");
  ASSERT_NE(server.port(), 0);
  persistence::SmtpSettingsUpdate update;
  update.host = "127.0.0.1";
  update.port = server.port();
  update.transport_security = persistence::SmtpTransportSecurity::None;
  update.username = "mailer";
  update.password = "secret-pw";
  update.sender_address = "server@example.org";
  ASSERT_TRUE(persistence::save_smtp_settings(*database, update));
  EXPECT_EQ(sender.send_temporary_password("user@example.org", "bob", "Tmp-1234"), persistence::MailOutcome::Sent);
  const std::string received = server.received();
  EXPECT_NE(received.find("FROM server@example.org\nTO user@example.org\nAUTH mailer\n"), std::string::npos)
      << received;
  EXPECT_NE(received.find("Subject: Password reset notice\n"), std::string::npos) << received;
}

}  // namespace
}  // namespace brellix::mail
