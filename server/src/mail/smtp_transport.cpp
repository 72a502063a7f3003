#include "mail/smtp_transport.h"

#include "mail/outgoing_mail.h"
#include "support/unicode.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace brellix::mail {

namespace {

// A password that is overwritten with zeros when it goes.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

bool global_init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// A host name a certificate can be checked against: a DNS name of letters,
// digits, hyphens and dots (at most 253 bytes, labels of 1 to 63), or an
// IPv4 address in dotted form.
bool is_tls_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool is_plain_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 127; });
}

// RFC 2047 for a subject that is not plain ASCII; control characters never
// reach the header either way.
std::string header_text(std::string_view text) {
  if (is_plain_header_text(text)) return std::string(text);
  return "=?UTF-8?B?" + base64(text) + "?=";
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * count;
  const std::size_t left = upload->data.size() - upload->offset;
  const std::size_t n = std::min(room, left);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

std::string rfc5322_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 64> text{};
  std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text.data();
}

std::string new_message_id(std::string_view host) {
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> draw;
  char id[40];
  std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(draw(random)),
                static_cast<unsigned long long>(draw(random)));
  return "<" + std::string(id) + "@" + std::string(host.empty() ? "localhost" : host) + ">";
}

}  // namespace

struct SmtpTransport::Config {
  std::string url;
  std::string host;
  persistence::SmtpTransportSecurity security = persistence::SmtpTransportSecurity::None;
  std::optional<std::string> username;
  std::shared_ptr<const WipedText> password;
  // A user name is set up, with a password or not: a permanent refusal is
  // then taken as rejected authentication.
  bool username_configured = false;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::string> ca_file;
};

std::string_view describe(MailErrorKind) { return "SMTP host name is not usable for TLS"; }

std::expected<SmtpTransport, MailError> build_smtp_transport(const SmtpTransportSettings& settings,
                                                             std::optional<std::vector<std::uint8_t>> password) {
  using Security = persistence::SmtpTransportSecurity;
  auto config = std::make_shared<SmtpTransport::Config>();
  config->host = settings.host;
  config->security = settings.security;
  config->connect_timeout = settings.connect_timeout;
  config->ca_file = settings.ca_file;
  config->username_configured = settings.username.has_value();
  if (settings.security != Security::None && !is_tls_host(settings.host)) {
    return std::unexpected(MailError{MailErrorKind::InvalidHost, settings.host});
  }
  if (settings.host.empty() || !is_plain_header_text(settings.host) ||
      settings.host.find_first_of(" /?#@") != std::string::npos) {
    return std::unexpected(MailError{MailErrorKind::InvalidHost, settings.host});
  }
  const std::string scheme = settings.security == Security::ImplicitTls ? "smtps://" : "smtp://";
  config->url = scheme + settings.host + ":" + std::to_string(settings.port);
  if (settings.username && password) {
    config->username = settings.username;
    config->password = std::make_shared<const WipedText>(std::string(password->begin(), password->end()));
  }
  if (password) OPENSSL_cleanse(password->data(), password->size());
  return SmtpTransport(std::move(config));
}

namespace {

// Printable ASCII (and tabs) in lines of at most 78 characters, without a
// bare carriage return: what goes as it is.
bool is_seven_bit_text(std::string_view body) {
  std::size_t line = 0;
  for (char c : body) {
    if (c == '\n') {
      line = 0;
      continue;
    }
    if ((c < ' ' && c != '\t') || static_cast<unsigned char>(c) >= 127 || ++line > 78) return false;
  }
  return true;
}

// The body's lines, each ended by CRLF (a final line without a line feed
// is ended too).
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const auto end = body.find('\n');
    lines.push_back(body.substr(0, end));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return lines;
}

// Quoted-printable (RFC 2045): each line of the text a line of the output,
// soft breaks keeping output lines within 76 characters, "=", bytes outside
// printable ASCII and a blank ending a line written as "=XX".
std::string quoted_printable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::string_view line : body_lines(body)) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      const bool plain = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last);
      const std::size_t need = plain ? 1 : 3;
      // Room for the soft break's "=" unless this is the line's end.
      if (width + need > (last ? 76 : 75)) {
        out += "=\r\n";
        width = 0;
      }
      if (plain) {
        out += static_cast<char>(b);
      } else {
        out += '=';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
      width += need;
    }
    out += "\r\n";
  }
  return out;
}

std::string base64_lines(std::string_view body) {
  const std::string encoded = base64(body);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

std::optional<std::string> format_mail_message(const MailMessage& message, std::string_view date,
                                               std::string_view message_id) {
  if (!support::is_valid_utf8(message.subject) || !support::is_valid_utf8(message.body)) return std::nullopt;
  std::string encoding;
  std::string body;
  if (is_seven_bit_text(message.body)) {
    encoding = "7bit";
    for (std::string_view line : body_lines(message.body)) body += std::string(line) + "\r\n";
  } else {
    std::string quoted = quoted_printable(message.body);
    std::string based = base64_lines(message.body);
    if (quoted.size() <= based.size()) {
      encoding = "quoted-printable";
      body = std::move(quoted);
    } else {
      encoding = "base64";
      body = std::move(based);
    }
  }
  std::string out;
  out += "Date: " + std::string(date) + "\r\n";
  out += "From: <" + message.from + ">\r\n";
  out += "To: <" + message.to + ">\r\n";
  out += "Subject: " + header_text(message.subject) + "\r\n";
  out += "Message-ID: " + std::string(message_id) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: " + encoding + "\r\n\r\n";
  out += body;
  return out;
}

namespace {

// The server, the TLS mode with its checks, and the credentials.
void set_connection_options(CURL* curl, const SmtpTransport::Config& config) {
  using Security = persistence::SmtpTransportSecurity;
  curl_easy_setopt(curl, CURLOPT_URL, config.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (config.security == Security::StartTls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (config.security != Security::None) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file->c_str());
  }
  if (config.password) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, config.username->c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password->text().c_str());
  }
}

std::size_t discard_reply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A failed dialogue by the server's last reply: a refusal when it was one.
MailOutcome outcome_of_failure(CURL* curl, bool username_configured) {
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  if (reply >= 500 && reply <= 599) {
    return username_configured ? MailOutcome::AuthenticationRejected : MailOutcome::Refused;
  }
  if (reply >= 400 && reply <= 499) return MailOutcome::Refused;
  return MailOutcome::TransportFailed;
}

}  // namespace

MailOutcome test_mail_connection(const SmtpTransportSettings& settings,
                                 std::optional<std::vector<std::uint8_t>> password) {
  auto transport = build_smtp_transport(settings, std::move(password));
  if (!transport || !global_init()) return MailOutcome::TransportFailed;
  CURL* curl = curl_easy_init();
  if (!curl) return MailOutcome::TransportFailed;
  const SmtpTransport::Config& config = transport->config();
  set_connection_options(curl, config);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * config.connect_timeout.count()));
  // Without a sender or recipient the client sends this one command after
  // the greeting instead of a message.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_reply);
  const CURLcode code = curl_easy_perform(curl);
  const MailOutcome outcome =
      code == CURLE_OK ? MailOutcome::Delivered : outcome_of_failure(curl, config.username_configured);
  curl_easy_cleanup(curl);
  return outcome;
}

MailOutcome SmtpTransport::send(const MailMessage& message) const {
  auto envelope = build_mail_envelope(message.from, message.to);
  if (!envelope) {
    return envelope.error() == OutgoingMailError::SenderInvalid ? MailOutcome::InvalidSender
                                                                  : MailOutcome::InvalidRecipient;
  }
  const Config& config = *config_;
  MailMessage checked = message;
  checked.from = envelope->sender;
  checked.to = envelope->recipient;
  const auto text = format_mail_message(checked, rfc5322_date(), new_message_id(config.host));
  if (!text) return MailOutcome::Refused;
  if (!global_init()) return MailOutcome::TransportFailed;
  CURL* curl = curl_easy_init();
  if (!curl) return MailOutcome::TransportFailed;
  Upload upload{*text};
  const std::string from = "<" + envelope->sender + ">";
  curl_slist* recipients = curl_slist_append(nullptr, ("<" + envelope->recipient + ">").c_str());

  set_connection_options(curl, config);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);

  const CURLcode code = curl_easy_perform(curl);
  const MailOutcome outcome =
      code == CURLE_OK ? MailOutcome::Delivered : outcome_of_failure(curl, config.username_configured);
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  return outcome;
}

MailOutcome send_mail(const SmtpTransportSettings& settings, std::optional<std::vector<std::uint8_t>> password,
                      const MailMessage& message) {
  // A refused address is answered before any transport is set up.
  if (auto envelope = build_mail_envelope(message.from, message.to); !envelope) {
    return envelope.error() == OutgoingMailError::SenderInvalid ? MailOutcome::InvalidSender
                                                                  : MailOutcome::InvalidRecipient;
  }
  auto transport = build_smtp_transport(settings, std::move(password));
  if (!transport) return MailOutcome::TransportFailed;
  return transport->send(message);
}

}  // namespace brellix::mail
