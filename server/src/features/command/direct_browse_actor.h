// Who asks for a direct browse (a local terminal or a user of a linked
// server) and the admission predicate a direct browse passes: what the
// direct browse relay runs and what a relayed-message job carries to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "registry/terminal.h"

namespace brellix::features {

struct DirectBrowseActor {
  enum class Kind : std::uint8_t { Local, Linked };
  Kind kind = Kind::Local;
  std::uint32_t route_id = 0;                        // Linked
  std::uint64_t generation = 0;                      // Linked
  std::optional<registry::SessionKey> return_route;  // Local: the sending terminal
  std::uint64_t level = 0;
  std::string name;
  std::uint32_t address = 0;  // 0 when not known
  std::uint16_t data_port = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // The acting terminal's client-extension cookie (local actors only).
  std::optional<registry::AuthorizationCookie> extension;
};

// The replaceable admission predicate; the default admits every actor.
using DirectBrowseAdmission = std::function<bool(const DirectBrowseActor&)>;

}  // namespace brellix::features
