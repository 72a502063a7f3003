#include "bootstrap/recovery_mailer.h"

#include <utility>

#include "mail/reissue_mail.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/recovery.h"

namespace brellix::bootstrap {

namespace {

class SmtpRecoveryMailer final : public registry::PasswordRecoveryMailer {
 public:
  SmtpRecoveryMailer(persistence::MainDatabase database, settings::ProtocolLocale locale)
      : database_(std::move(database)), sender_(database_, locale) {}

  // The store's procedure makes and stores the temporary password itself;
  // its answers are the outcome bytes in the same order (0 issued to
  // 6 not committed).
  std::uint8_t mail_password_reissue(const registry::PasswordReissueRequest& request,
                                     const registry::PasswordHasher&) override {
    const auto issue = persistence::mail_password_reissue(
        database_, sender_, persistence::derive_username_key(request.target_name), request.requester_level,
        request.requester_name, request.now);
    return static_cast<std::uint8_t>(issue);
  }

 private:
  const persistence::MainDatabase database_;
  mail::SmtpMailSender sender_;
};

}  // namespace

std::shared_ptr<registry::PasswordRecoveryMailer> make_recovery_mailer(persistence::MainDatabase database,
                                                                       settings::ProtocolLocale locale) {
  return std::make_shared<SmtpRecoveryMailer>(std::move(database), locale);
}

}  // namespace brellix::bootstrap
