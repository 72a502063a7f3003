// The login consent check and reply: whether a user may be served (or may
// talk in channels) while the server requires consent to its terms, and the
// recording of a private message addressed to the consent name as the
// user's reply. The consent name is the sender of the login notices
// (`loginMessageSender`), read from the live settings at every call.
// Store work runs on the blocking pool; every failure becomes one event line
// and never blocks a user. Called from command tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "settings/consent_document.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// The consent settings of the runtime as the consent store reads them;
// disabled when the runtime has no settings.
settings::ConsentDocument consent_document_of(const CommandRuntime& runtime);

// The name that consent replies go to while login consent is on; none while
// it is off or the runtime has no settings.
std::optional<std::string> consent_name_of(const CommandRuntime& runtime);

// True when the user must not be served: consent required or refused.
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<bool> lacks_login_consent(CommandRuntime runtime, runtime::BlockingPool& pool,
                                             std::string name);

// True when the user's channel text is held back: consent on with
// `chatBlock` set and the user lacking consent (as lacks_login_consent,
// an unreadable store lets the user talk).
// kept alive by: the scheduler or the test that owns the pool, and the calling command, which holds the runtime
runtime::Awaitable<bool> consent_blocks_chat(const CommandRuntime& runtime, runtime::BlockingPool& pool, std::string name);

// Records `text` as the sender's reply when `target` is the consent name
// (ASCII case ignored). Answers whether the message was taken as such a
// reply (a record that failed is logged and still counts as taken).
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<bool> record_consent_reply(CommandRuntime runtime, runtime::BlockingPool& pool,
                                              registry::SessionKey sender, std::string target, std::string text);

}  // namespace brellix::features
