// The password-reissue mail as login authentication asks for it, over the
// account store's reissue procedure and the SMTP sender of the stored mail
// settings. Called on a blocking thread; holds only the database handle.
#pragma once

#include <memory>

#include "persistence/main_database.h"
#include "registry/login_auth.h"
#include "settings/settings_enums.h"

namespace brellix::bootstrap {

std::shared_ptr<registry::PasswordRecoveryMailer> make_recovery_mailer(persistence::MainDatabase database,
                                                                       settings::ProtocolLocale locale);

}  // namespace brellix::bootstrap
