// The guild of a test, benchmark or fuzzer that runs without guild peers: a
// plain port, which answers every operation as a guild with no peers does
// (nothing sent, nobody present, no searching, empty lists).
// Header only; the port holds no state, so any thread may use it.
#pragma once

#include <memory>

#include "features/command/guild_port.h"
#include "support/shared_handle.h"

namespace brellix::testing {

inline support::SharedHandle<features::GuildPort> plain_guild_port() {
  return support::SharedHandle<features::GuildPort>(std::make_shared<features::GuildPort>());
}

}  // namespace brellix::testing
