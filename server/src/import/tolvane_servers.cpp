#include "import/tolvane_servers.h"

#include <fmt/format.h>

#include <limits>

#include "encoding/cp932.h"
#include "import/tolvane_text.h"
#include "protocol/fields.h"
#include "support/unicode.h"

namespace brellix::import {

std::string_view compression_name(LinkCompression compression) {
  switch (compression) {
    case LinkCompression::None: return "none";
    case LinkCompression::Max: return "max";
    case LinkCompression::Auto: return "auto";
  }
  return {};
}

std::string_view field_name(ServersField field) {
  static constexpr std::array<std::string_view, 9> kNames{
      "host", "port", "my-password", "remote-password", "authentication", "compression", "relink", "comment",
      "forced-ip"};
  return kNames[static_cast<std::size_t>(field)];
}

std::string_view reason_code(ServersProblem problem) {
  static constexpr std::array<std::string_view, 19> kCodes{
      "missing-version-2-header", "bare-lf", "stray-cr", "nul", "not-cp932", "field-count", "empty",
      "not-graphic-ascii", "double-quote", "too-long", "not-decimal", "out-of-range", "not-0-or-1",
      "fastest-compression-undecided", "unknown-compression", "control-character", "not-ipv4-address",
      "duplicate-host", "same-as-server-name"};
  return kCodes[static_cast<std::size_t>(problem)];
}

namespace {

std::string problem_text(const TolvaneServersError& error) {
  switch (error.problem) {
    case ServersProblem::MissingVersionHeader: return "does not start with '# Version 2'";
    case ServersProblem::BareLineFeed: return "ends with LF without CR";
    case ServersProblem::StrayCarriageReturn: return "has CR that is not followed by LF";
    case ServersProblem::Nul: return "contains NUL";
    case ServersProblem::NotCp932: return "is not valid CP932";
    case ServersProblem::FieldCount: return fmt::format("has {} fields instead of 9", error.found);
    case ServersProblem::Empty: return "is empty";
    case ServersProblem::NotGraphicAscii: return "is not graphic ASCII (0x21-0x7E)";
    case ServersProblem::DoubleQuote: return "contains a double quote";
    case ServersProblem::TooLong: return "is too long";
    case ServersProblem::NotDecimal: return "is not a decimal number";
    case ServersProblem::OutOfRange: return "is out of range";
    case ServersProblem::NotZeroOrOne: return "is neither 0 nor 1";
    case ServersProblem::FastestCompression: return "is 1 (fastest), which has no decided Brellix mode";
    case ServersProblem::UnknownCompression: return "is not 0, 2 or 3";
    case ServersProblem::ControlCharacter: return "contains a control character";
    case ServersProblem::NotIpv4Address: return "is not an IPv4 address";
    case ServersProblem::DuplicateHost: return fmt::format("repeats the host of line {}", error.first_line);
    case ServersProblem::SameAsServerName: return "names this server ([Server] ReportHost)";
  }
  return {};
}

using FieldResult = std::expected<std::string, ServersProblem>;

FieldResult check_servers_text(std::string_view field, std::size_t limit) {
  if (field.empty()) return std::unexpected(ServersProblem::Empty);
  if (field.find('"') != std::string_view::npos) return std::unexpected(ServersProblem::DoubleQuote);
  for (const char c : field) {
    if (c < 0x21 || c > 0x7E) return std::unexpected(ServersProblem::NotGraphicAscii);
  }
  if (field.size() > limit) return std::unexpected(ServersProblem::TooLong);
  return std::string(field);
}

std::expected<std::uint64_t, ServersProblem> parse_servers_decimal(std::string_view field) {
  if (field.empty()) return std::unexpected(ServersProblem::NotDecimal);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::unexpected(ServersProblem::NotDecimal);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(ServersProblem::OutOfRange);
  return value;
}

std::expected<TolvaneServerRecord, TolvaneServersError> read_server_line(std::string_view line, std::uint64_t number) {
  const auto ranges = protocol::split_fields(line);
  if (ranges.size() != 9) {
    return std::unexpected(TolvaneServersError{number, std::nullopt, ServersProblem::FieldCount, ranges.size()});
  }
  const auto field = [&](ServersField which) { return ranges[static_cast<std::size_t>(which)].in(line); };
  const auto fail = [&](ServersField which, ServersProblem problem) {
    return std::unexpected(TolvaneServersError{number, which, problem});
  };
  TolvaneServerRecord server;
  server.line = number;
  auto host = check_servers_text(field(ServersField::Host), 253);
  if (!host) return fail(ServersField::Host, host.error());
  server.host = ascii_lower(*host);
  auto port = parse_servers_decimal(field(ServersField::Port));
  if (!port) return fail(ServersField::Port, port.error());
  if (*port == 0 || *port > 65535) return fail(ServersField::Port, ServersProblem::OutOfRange);
  server.port = static_cast<std::uint16_t>(*port);
  auto mine = check_servers_text(field(ServersField::MyPassword), 1024);
  if (!mine) return fail(ServersField::MyPassword, mine.error());
  server.my_password = std::move(*mine);
  auto remote = check_servers_text(field(ServersField::RemotePassword), 1024);
  if (!remote) return fail(ServersField::RemotePassword, remote.error());
  server.remote_password = std::move(*remote);
  const auto authentication = field(ServersField::Authentication);
  if (authentication != "0" && authentication != "1") {
    return fail(ServersField::Authentication, ServersProblem::NotZeroOrOne);
  }
  server.authentication = authentication == "1";
  const auto compression = field(ServersField::Compression);
  if (compression == "0") {
    server.compression = LinkCompression::None;
  } else if (compression == "2") {
    server.compression = LinkCompression::Auto;
  } else if (compression == "3") {
    server.compression = LinkCompression::Max;
  } else {
    return fail(ServersField::Compression, compression == "1" ? ServersProblem::FastestCompression
                                                              : ServersProblem::UnknownCompression);
  }
  auto relink = parse_servers_decimal(field(ServersField::Relink));
  if (!relink) return fail(ServersField::Relink, relink.error());
  // The interval is written in minutes, but the other program divides
  // intervals above an hour by 60, so 61 and more read as seconds.
  if (*relink > 35791) return fail(ServersField::Relink, ServersProblem::OutOfRange);
  if (*relink != 0) {
    auto ms = *relink * 60000;
    if (ms > 3600000) ms /= 60;
    server.relink_seconds = static_cast<std::uint32_t>(ms / 1000);
  }
  auto comment = encoding::decode_cp932(field(ServersField::Comment));
  if (!comment) return fail(ServersField::Comment, ServersProblem::NotCp932);
  if (has_control_character(*comment)) return fail(ServersField::Comment, ServersProblem::ControlCharacter);
  server.comment = std::move(*comment);
  const auto forced = field(ServersField::ForcedIp);
  if (!forced.empty()) {
    auto address = parse_dotted_ipv4(forced);
    if (!address) return fail(ServersField::ForcedIp, ServersProblem::NotIpv4Address);
    server.forced_ip = *address;
  }
  return server;
}

}  // namespace

std::string describe(const TolvaneServersError& error) {
  std::string text = "Tolvane servers";
  if (error.line) text += fmt::format(" line {}", *error.line);
  if (error.field) text += fmt::format(" ({})", field_name(*error.field));
  text += ' ';
  text += problem_text(error);
  return text;
}

std::expected<std::vector<TolvaneServerRecord>, TolvaneServersError> read_servers_file(std::string_view bytes) {
  const auto cut = cut_strict_lines(bytes);
  if (cut.lines.empty() && !cut.fault) {
    return std::unexpected(TolvaneServersError{std::nullopt, std::nullopt, ServersProblem::MissingVersionHeader});
  }
  std::vector<TolvaneServerRecord> servers;
  for (const auto& [number, line] : cut.lines) {
    if (number == 1) {
      if (line != "# Version 2") {
        return std::unexpected(TolvaneServersError{1, std::nullopt, ServersProblem::MissingVersionHeader});
      }
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    auto server = read_server_line(line, number);
    if (!server) return std::unexpected(server.error());
    for (const auto& earlier : servers) {
      if (earlier.host == server->host) {
        return std::unexpected(
            TolvaneServersError{number, ServersField::Host, ServersProblem::DuplicateHost, 0, earlier.line});
      }
    }
    servers.push_back(std::move(*server));
  }
  if (cut.fault) {
    const auto problem = cut.fault->problem == LineProblem::BareLineFeed ? ServersProblem::BareLineFeed
                         : cut.fault->problem == LineProblem::Nul       ? ServersProblem::Nul
                                                                        : ServersProblem::StrayCarriageReturn;
    return std::unexpected(TolvaneServersError{cut.fault->line, std::nullopt, problem});
  }
  return servers;
}

std::optional<TolvaneServersError> find_server_named_like(const std::vector<TolvaneServerRecord>& servers,
                                                          std::string_view server_name) {
  const auto name = ascii_lower(server_name);
  for (const auto& server : servers) {
    if (server.host == name) {
      return TolvaneServersError{server.line, ServersField::Host, ServersProblem::SameAsServerName};
    }
  }
  return std::nullopt;
}

}  // namespace brellix::import
