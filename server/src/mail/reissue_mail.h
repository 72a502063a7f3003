// The mail of a password reissue: its body (six paragraphs of protocol text
// around the temporary password and its validity) and the sender that the
// reissue routine of the account store calls, over the stored SMTP settings.
// The body is a pure function. The sender reads the settings and the
// password from the main database and sends through the SMTP transport:
// blocking, call it on the blocking pool; safe on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "persistence/accounts/recovery.h"
#include "persistence/main_database.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::mail {

// Texts 533 to 538 in `locale` (534 with the temporary password, 535 with
// the minutes), separated by blank lines, ended by one line feed.
std::string compose_reissue_mail_body(std::string_view temporary_password, std::uint64_t minutes,
                                      settings::ProtocolLocale locale);

// The validity the reissue routine gives a temporary password.
inline constexpr std::uint64_t kReissueValidityMinutes = 15;

class SmtpMailSender final : public persistence::MailSender {
 public:
  // `locale` is read as each mail is composed, so a language saved while
  // the server runs reaches the next mail.
  SmtpMailSender(persistence::MainDatabase database, settings::LiveProtocolLocale locale)
      : database_(std::move(database)), locale_(std::move(locale)) {}

  // Unconfigured without a host or a sender address, with settings or a
  // password that cannot be read, or a transport that cannot be built.
  persistence::MailOutcome send_temporary_password(std::string_view address, std::string_view username,
                                                   std::string_view temporary_password) override;

 private:
  persistence::MainDatabase database_;
  settings::LiveProtocolLocale locale_;
};

}  // namespace brellix::mail
