#include "features/command/server_identity.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "encoding/cp932.h"
#include "observability/version.h"
#include "protocol/text_payload.h"
#include "runtime/scheduler.h"
#include "support/unicode.h"

namespace brellix::features {
namespace {

// The length of the longest prefix of `bytes` that starts a well-formed
// sequence (at least 1): the "maximal subpart" that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  for (; taken < length && taken < bytes.size(); ++taken) {
    const auto byte = static_cast<unsigned char>(bytes[taken]);
    const unsigned char min = taken == 1 ? low : 0x80;
    const unsigned char max = taken == 1 ? high : 0xBF;
    if (byte < min || byte > max) break;
  }
  return taken;
}

bool valid_server_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::optional<registry::PeerAddress> address_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
    return registry::PeerAddress::v4(b[0], b[1], b[2], b[3]);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6->sin6_addr, 16);
    return registry::PeerAddress::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::string encode_text_lossy(std::string_view text, protocol::Encoding encoding) {
  if (auto whole = protocol::encode_text(text, encoding)) return whole->to_string();
  std::string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t next = offset;
    if (!support::next_code_point(text, next)) next = offset + maximal_subpart(text.substr(offset));
    auto one = protocol::encode_text(text.substr(offset, next - offset), encoding);
    if (one) {
      out.append(one->view());
    } else {
      out.push_back('?');
    }
    offset = next;
  }
  return out;
}

std::expected<std::vector<protocol::SharedBytes>, IdentityFrameError> build_server_identity_frame(
    std::string_view fqdn, std::string_view alias, protocol::Encoding encoding, std::uint64_t max_payload) {
  if (!valid_server_name(fqdn) || !valid_server_name(alias)) {
    return std::unexpected(IdentityFrameError{
        IdentityFrameErrorKind::InvalidServerName,
        "configured server name must be nonempty and must not contain NUL, CR, or LF"});
  }
  std::vector<protocol::SharedBytes> frames;
  frames.reserve(3);
  auto add = [&](std::uint16_t type, std::string_view payload) -> std::optional<IdentityFrameError> {
    auto frame = protocol::encode_typed_frame(type, payload, max_payload);
    if (!frame) return IdentityFrameError{IdentityFrameErrorKind::Frame, protocol::describe(frame.error())};
    frames.push_back(std::move(*frame));
    return std::nullopt;
  };
  std::string ack = "anon@";
  ack += alias;
  if (auto error = add(3, encode_text_lossy(ack, encoding))) return std::unexpected(std::move(*error));

  auto version = protocol::encode_text("version: " + observability::format_server_version_id(), encoding);
  if (!version) {
    return std::unexpected(
        IdentityFrameError{IdentityFrameErrorKind::TextEncoding, std::string(encoding::describe(version.error()))});
  }
  if (auto error = add(621, version->view())) return std::unexpected(std::move(*error));

  std::string server = "server: ";
  server += fqdn;
  if (alias != fqdn) {
    server += " [";
    server += alias;
    server += "]";
  }
  if (auto error = add(621, encode_text_lossy(server, encoding))) return std::unexpected(std::move(*error));
  return frames;
}

runtime::Awaitable<std::expected<std::vector<registry::PeerAddress>, std::error_code>> resolve_host_addresses(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, std::string host, std::uint16_t port) {
  using Result = std::expected<std::vector<registry::PeerAddress>, std::error_code>;
  auto job = [host = std::move(host), port]() -> Result {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
      return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    }
    std::vector<registry::PeerAddress> addresses;
    for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (auto address = address_of(entry->ai_addr)) addresses.push_back(*address);
    }
    freeaddrinfo(found);
    return addresses;
  };
  auto resolved = co_await runtime::run_blocking(pool, std::move(job));
  Result answer = resolved ? std::move(*resolved) : Result(std::unexpect, std::make_error_code(std::errc::interrupted));
  co_return answer;
}

}  // namespace brellix::features
