// What the accounts feature offers the other features: registration and
// its password rules, the account work of privileged operations, unregister,
// password changes and the password claims after a login.
#pragma once

#include "features/accounts/account_operations.h"
#include "features/accounts/password_changes.h"
#include "features/accounts/password_claims.h"
#include "features/accounts/register_user.h"
#include "features/accounts/unregister_user.h"
