#include "texts/motd.h"

#include "observability/event_line.h"
#include "observability/version.h"
#include "protocol/text_payload.h"
#include "texts/text_formats.h"

namespace brellix::texts {
namespace {

constexpr std::uint16_t kMotdMessageType = 621;

constexpr std::array<std::string_view, 10> kSpeedTexts = {
    "14.4", "28.8", "33.6", "56K", "ISDN-64K", "ISDN-128K", "Cable", "DSL", "T1", "T3"};

std::string_view speed_text(std::uint8_t speed) {
  if (speed >= 1 && speed <= kSpeedTexts.size()) return kSpeedTexts[speed - 1];
  return "Unknown";
}

std::string_view build_number() {
  const std::string_view version = observability::kProgramVersion;
  const std::size_t dot = version.rfind('.');
  return dot == std::string_view::npos ? version : version.substr(dot + 1);
}

std::uint64_t per_user(std::uint64_t total, std::uint64_t users) {
  return users == 0 ? 0 : total / users;
}

std::optional<std::string> variable_value(const MotdContext& c, std::string_view name) {
  const MotdStatistics s = c.statistics.value_or(MotdStatistics{});
  const std::uint64_t gb = s.bytes >> 30;
  const std::uint64_t gb_local = s.bytes_local >> 30;
  auto dec = [](std::uint64_t v) { return std::optional<std::string>(std::to_string(v)); };
  auto dot = [](std::uint64_t v) { return std::optional<std::string>(format_thousands_dot(v)); };
  auto text = [](std::string_view v) { return std::optional<std::string>(std::string(v)); };

  if (name == "user") return text(c.user);
  if (name == "server") return text(c.server);
  if (name == "level") return text(c.level);
  if (name == "levelnum") return dec(c.levelnum);
  if (name == "client") return text(c.client);
  if (name == "speed") return text(speed_text(c.speed));
  if (name == "minshare") return text(c.share_limits[0]);
  if (name == "maxshare") return text(c.share_limits[2]);
  if (name == "minsharesize") return std::string(c.share_limits[1]) + " MB";
  if (name == "maxusers") return dec(s.maxusers);
  if (name == "maxusers_total") return dec(s.maxusers_total);
  if (name == "version") return observability::format_server_version_id();
  if (name == "build") return text(build_number());
  if (name == "console") return text(c.console);
  if (name == "users") return dec(s.users);
  if (name == "users_local") return dec(s.users_local);
  if (name == "files") return dec(s.files);
  if (name == "files_local") return dec(s.files_local);
  if (name == "files_ex") return dot(s.files);
  if (name == "files_local_ex") return dot(s.files_local);
  if (name == "gb") return dec(gb);
  if (name == "gb_ex") return dot(gb);
  if (name == "gb_local") return dec(gb_local);
  if (name == "gb_local_ex") return dot(gb_local);
  if (name == "servers") return dec(s.servers);
  if (name == "connections") return dec(c.connections);
  if (name == "memory") return dec(c.memory);
  if (name == "memory_ex") return dot(c.memory);
  if (name == "avgfiles") return dot(per_user(s.files, s.users));
  if (name == "avggig") return dot(per_user(gb, s.users));
  if (name == "avgfiles_local") return dot(per_user(s.files_local, s.users_local));
  if (name == "avggig_local") return dot(per_user(gb_local, s.users_local));
  if (name == "transfers") return dot(c.transfers);
  if (name == "searches") return dot(c.searches);
  return std::nullopt;
}

}  // namespace

const std::array<std::string_view, 17> kMotdStatisticsVariables = {
    "maxusers", "maxusers_total", "users",  "users_local",    "files",       "files_local",
    "files_ex", "files_local_ex", "gb",     "gb_ex",          "gb_local",    "gb_local_ex",
    "servers",  "avgfiles",       "avggig", "avgfiles_local", "avggig_local"};

bool motd_uses_statistics(std::string_view text) {
  std::string probe;
  for (const std::string_view name : kMotdStatisticsVariables) {
    probe.assign("$").append(name).append("$");
    if (text.find(probe) != std::string_view::npos) return true;
  }
  return false;
}

std::string expand_motd_line(const MotdContext& context, std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t open = line.find('$', pos);
    if (open == std::string_view::npos) {
      out.append(line.substr(pos));
      break;
    }
    out.append(line.substr(pos, open - pos));
    const std::size_t close = line.find('$', open + 1);
    if (close == std::string_view::npos) {
      out.append(line.substr(open));
      break;
    }
    if (auto value = variable_value(context, line.substr(open + 1, close - open - 1))) {
      out.append(*value);
      pos = close + 1;
    } else {
      out.push_back('$');
      pos = open + 1;
    }
  }
  return out;
}

std::string describe(const MotdFrameError& error) {
  if (error.kind == MotdFrameError::Kind::TextEncoding) {
    return std::string(encoding::describe(error.text_error));
  }
  return protocol::describe(error.frame_error);
}

std::expected<protocol::SharedBytes, MotdFrameError> build_motd_frame(std::string_view line,
                                                                      protocol::Encoding encoding,
                                                                      std::size_t max_payload) {
  auto payload = protocol::encode_text(line, encoding);
  if (!payload) {
    return std::unexpected(MotdFrameError{MotdFrameError::Kind::TextEncoding, payload.error(), {}});
  }
  auto frame = protocol::encode_frame({kMotdMessageType, std::move(*payload)}, max_payload);
  if (!frame) {
    return std::unexpected(MotdFrameError{
        MotdFrameError::Kind::Frame, encoding::Cp932Error::UnrepresentableCp932, frame.error()});
  }
  return std::move(*frame);
}

std::vector<protocol::SharedBytes> build_motd_lines(std::string_view text,
                                                    const MotdContext& context, protocol::Encoding encoding,
                                                    std::size_t max_payload,
                                                    std::string_view label) {
  std::vector<protocol::SharedBytes> frames;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    std::string_view line =
        feed == std::string_view::npos ? text.substr(pos) : text.substr(pos, feed - pos);
    pos = feed == std::string_view::npos ? text.size() : feed + 1;
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    const std::string expanded = expand_motd_line(context, line);
    if (!expanded.empty() && expanded.front() == ';') continue;
    auto frame = build_motd_frame(expanded, encoding, max_payload);
    if (!frame) {
      observability::write_event_line("BRELLIX_MOTD_LINE_DROPPED {} line={} error={}", label,
                                      number, describe(frame.error()));
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace brellix::texts
