// The `servers` file of a Tolvane data folder: the linked servers, one a
// line after the "# Version 2" header, nine fields each. Strict: the first
// problem stops the reading and names the line and the field. Passwords
// never appear in an error. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

enum class LinkCompression : std::uint8_t { None, Max, Auto };
std::string_view compression_name(LinkCompression compression);  // "none", "max", "auto"

struct TolvaneServerRecord {
  std::string host{};  // ASCII letters lower-cased
  std::uint16_t port = 0;
  std::string my_password{};
  std::string remote_password{};
  bool authentication = false;
  LinkCompression compression = LinkCompression::None;
  std::optional<std::uint32_t> relink_seconds{};
  std::string comment{};
  std::optional<std::array<std::uint8_t, 4>> forced_ip{};
  std::uint64_t line = 0;
  friend bool operator==(const TolvaneServerRecord&, const TolvaneServerRecord&) = default;
};

enum class ServersProblem : std::uint8_t {
  MissingVersionHeader, BareLineFeed, StrayCarriageReturn, Nul, NotCp932, FieldCount, Empty, NotGraphicAscii,
  DoubleQuote, TooLong, NotDecimal, OutOfRange, NotZeroOrOne, FastestCompression, UnknownCompression,
  ControlCharacter, NotIpv4Address, DuplicateHost, SameAsServerName,
};
enum class ServersField : std::uint8_t {
  Host, Port, MyPassword, RemotePassword, Authentication, Compression, Relink, Comment, ForcedIp,
};
std::string_view field_name(ServersField field);      // "host", ..., "forced-ip"
std::string_view reason_code(ServersProblem problem);  // "missing-version-2-header", ...

struct TolvaneServersError {
  std::optional<std::uint64_t> line{};
  std::optional<ServersField> field{};
  ServersProblem problem = ServersProblem::MissingVersionHeader;
  std::uint64_t found = 0;       // FieldCount
  std::uint64_t first_line = 0;  // DuplicateHost
  friend bool operator==(const TolvaneServersError&, const TolvaneServersError&) = default;
};
// "Tolvane servers line 4 (port) is out of range".
std::string describe(const TolvaneServersError& error);

std::expected<std::vector<TolvaneServerRecord>, TolvaneServersError> read_servers_file(std::string_view bytes);

// The first record whose host is this server's name (ASCII case ignored), as
// SameAsServerName at that line, field host.
std::optional<TolvaneServersError> find_server_named_like(const std::vector<TolvaneServerRecord>& servers,
                                                          std::string_view server_name);

}  // namespace brellix::import
