#include "features/command/login_redirect.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "protocol/frame.h"
#include "support/crypto.h"

namespace brellix::features {

std::optional<std::uint64_t> system_uniform_below(std::uint64_t bound) {
  if (bound == 0) return std::nullopt;
  // Values at or above the largest multiple of `bound` are drawn again, so
  // the remainder is uniform.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (!support::fill_random(bytes)) return std::nullopt;
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    if (value < limit) return value % bound;
  }
  return std::nullopt;
}

std::optional<std::size_t> pick_redirect_server(std::span<const LinkedServerLoad> servers, const UniformBelow& draw) {
  std::vector<std::uint64_t> weights(servers.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& server = servers[i];
    if (!server.users || !server.max_users || *server.users < 0 || *server.max_users < 0) continue;
    const std::int64_t free = *server.max_users - *server.users;
    if (free <= kRedirectMinimumFreePlaces) continue;
    weights[i] = static_cast<std::uint64_t>(free);
    if (total > std::numeric_limits<std::uint64_t>::max() - weights[i]) return std::nullopt;
    total += weights[i];
  }
  if (total == 0) return std::nullopt;
  const auto drawn = draw(total);
  if (!drawn || *drawn >= total) return std::nullopt;
  std::uint64_t below = *drawn;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (below < weights[i]) return i;
    below -= weights[i];
  }
  return std::nullopt;
}

std::string redirect_payload(const LinkedServerLoad& server) { return fmt::format("{} {}", server.host, server.port); }

protocol::SharedBytes prepend_redirect_frame(protocol::SharedBytes bytes, const LinkedServerLoad* target,
                                             protocol::Encoding encoding, std::size_t max_payload) {
  if (target == nullptr) return bytes;
  auto payload = protocol::encode_text(redirect_payload(*target), encoding);
  if (!payload) return bytes;
  auto redirect = protocol::encode_typed_frame(821, payload->view(), max_payload);
  if (!redirect) return bytes;
  protocol::ByteBuffer joined(redirect->size() + bytes.size());
  joined.append(redirect->view());
  joined.append(bytes.view());
  return joined.freeze();
}

}  // namespace brellix::features
