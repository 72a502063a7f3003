// The message handlers' tests run on the handlers' fixture: a command runtime
// over a real session registry, user egress and migrated main.sqlite, with the
// link relay cell left empty until a test installs its own link side.
#pragma once

#include "testkit/database_runtime_fixture.h"

namespace brellix::features::message_testing {

using namespace brellix::features::testing;
using MessagesTest = HandlersTest;

}  // namespace brellix::features::message_testing
