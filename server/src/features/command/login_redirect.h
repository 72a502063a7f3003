// The linked server a login refused for reconnecting too fast is sent to:
// one with more than 10 free places, picked at random with a weight of its
// free places, and the redirect frame put ahead of the refusal. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// One linked server as the link side reports it. A count that is unknown
// (absent) or negative makes the server ineligible.
struct LinkedServerLoad {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::int64_t> users;
  std::optional<std::int64_t> max_users;
};

// Free places beyond which a server may take redirected users.
inline constexpr std::int64_t kRedirectMinimumFreePlaces = 10;

// A uniform number below `bound` (bound > 0); none when no random bytes
// could be read.
using UniformBelow = std::function<std::optional<std::uint64_t>(std::uint64_t bound)>;

// The system random source, rejection-sampled so that no value below the
// bound is favoured.
std::optional<std::uint64_t> system_uniform_below(std::uint64_t bound);

// The index of the picked server, or none when no server has more than 10
// free places, the weights overflow, or the draw failed.
std::optional<std::size_t> pick_redirect_server(std::span<const LinkedServerLoad> servers,
                                                const UniformBelow& draw = system_uniform_below);

// "host port", the payload of the redirect message.
std::string redirect_payload(const LinkedServerLoad& server);

// The redirect to `target` (message 821, "host port" in `encoding`) ahead of
// `bytes`, one new buffer; `bytes` unchanged without a target, or when the
// redirect cannot be encoded or framed under `max_payload`.
protocol::SharedBytes prepend_redirect_frame(protocol::SharedBytes bytes, const LinkedServerLoad* target,
                                             protocol::Encoding encoding, std::size_t max_payload);

}  // namespace brellix::features
