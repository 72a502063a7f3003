// The user counters query (8113): four counters of a user, looked up among
// the local terminals first and then among the users of linked servers;
// an unknown user gets the not-online notice. -1 stands for an unknown value.
// Called from command tasks; the registry locks are held only inside lookups.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "features/command/command_runtime.h"
#include "protocol/shared_bytes.h"
#include "registry/remote_users.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct RegistryFailure {};

// Zero or one frame; RegistryFailure when a lookup or the answer failed.
std::expected<registry::EncodedFrames, RegistryFailure> answer_user_counters_query(
    const CommandRuntime& runtime, registry::RemoteUserTable* remote_users, std::string_view name_bytes,
    protocol::Encoding encoding, bool error_excluded);

std::optional<protocol::SharedBytes> build_user_counters_frame(const CommandRuntime& runtime, std::string_view name,
                                                               const std::array<std::int64_t, 4>& numbers,
                                                               protocol::Encoding encoding);

}  // namespace brellix::features
