#include "channels/server_replies.h"

#include "texts/protocol_text.h"
#include "texts/text_formats.h"

namespace brellix::channels {
namespace {

using texts::Key;

std::string gigabytes(std::uint64_t bytes) { return texts::format_thousands_dot(bytes >> 30); }

std::string rate(std::uint64_t bytes) {
  return std::to_string(bytes / 61440) + "." + std::to_string((bytes / 6144) % 10);
}

}  // namespace

std::vector<std::string> render_server_statistics(const ServerStatistics& f, settings::ProtocolLocale locale) {
  using texts::format_thousands_dot;
  const auto plain = [](std::uint64_t v) { return std::to_string(v); };
  const auto per_user = [](std::uint64_t total, std::uint64_t users) { return users == 0 ? 0 : total / users; };
  std::vector<std::string> lines;
  lines.reserve(17);
  const auto render = [&](Key key, std::initializer_list<texts::TextParam> params) {
    lines.push_back(texts::render_protocol_text(key, locale, params));
  };
  render(Key::STATS_TITLE, {{"server_name", f.server_name}, {"version", f.version}});
  const auto area = [&](Key totals, Key averages, std::uint64_t users, std::uint64_t limit, std::uint64_t files,
                        std::uint64_t bytes) {
    const auto u = plain(users), m = plain(limit), fl = format_thousands_dot(files), g = gigabytes(bytes);
    render(totals, {{"users", u}, {"max_users", m}, {"files", fl}, {"gigabytes", g}});
    const auto af = plain(per_user(files, users)), ag = format_thousands_dot(per_user(bytes >> 30, users));
    render(averages, {{"files", af}, {"gigabytes", ag}});
  };
  area(Key::STATS_LOCAL, Key::STATS_LOCAL_AVERAGE, f.local_users, f.local_user_limit, f.local_files, f.local_bytes);
  area(Key::STATS_NETWORK, Key::STATS_NETWORK_AVERAGE, f.network_users, f.network_user_limit, f.network_files,
       f.network_bytes);
  {
    const auto l = plain(f.peak_local_users), n = plain(f.peak_network_users);
    render(Key::STATS_MAX_USERS, {{"local", l}, {"network", n}});
  }
  {
    const auto l = format_thousands_dot(f.peak_local_files), n = format_thousands_dot(f.peak_network_files);
    render(Key::STATS_MAX_FILES, {{"local", l}, {"network", n}});
  }
  {
    const auto l = gigabytes(f.peak_local_bytes), n = gigabytes(f.peak_network_bytes);
    render(Key::STATS_MAX_SIZE, {{"local", l}, {"network", n}});
  }
  {
    const auto c = format_thousands_dot(f.connections), t = format_thousands_dot(f.transfers);
    render(Key::STATS_CONNECTIONS, {{"connections", c}, {"transfers", t}});
  }
  {
    const auto s = format_thousands_dot(f.searches), ok = format_thousands_dot(f.successful_searches),
               h = format_thousands_dot(f.hits);
    render(Key::STATS_SEARCHES, {{"searches", s}, {"successful", ok}, {"hits", h}});
  }
  {
    const auto b = format_thousands_dot(f.browses), fl = format_thousands_dot(f.browsed_files);
    render(Key::STATS_BROWSES, {{"browses", b}, {"files", fl}});
  }
  {
    const auto s = plain(f.sockets);
    render(Key::STATS_SOCKETS, {{"sockets", s}});
  }
  {
    const auto s = plain(f.linked_servers);
    render(Key::STATS_SERVERS, {{"servers", s}});
  }
  {
    const std::uint64_t s = f.uptime_seconds;
    std::string uptime = std::to_string((s / 60) % 60) + std::string(texts::lookup_protocol_text(Key::STATS_UPTIME_MINUTES, locale));
    if (s >= 3600) {
      uptime = std::to_string((s / 3600) % 24) + std::string(texts::lookup_protocol_text(Key::STATS_UPTIME_HOURS, locale)) +
               uptime;
    }
    if (s >= 86400) {
      uptime = std::to_string(s / 86400) + std::string(texts::lookup_protocol_text(Key::STATS_UPTIME_DAYS, locale)) + uptime;
    }
    render(Key::STATS_UPTIME, {{"uptime", uptime}});
  }
  {
    const auto in = format_thousands_dot(f.bytes_in), out = format_thousands_dot(f.bytes_out);
    render(Key::STATS_BANDWIDTH, {{"bytes_in", in}, {"bytes_out", out}});
  }
  {
    const auto in = rate(f.bytes_in_last_minute), out = rate(f.bytes_out_last_minute);
    render(Key::STATS_LAST_MINUTE, {{"kb_in", in}, {"kb_out", out}});
  }
  lines.emplace_back(".");
  return lines;
}

std::vector<std::string> format_debug_statistics_lines(const DebugStatistics& report) {
  static constexpr std::array<std::string_view, 10> kLabels{
      "DB_Online Items = ",  "DB_Local.Count = ", "DB_Local.Capacity = ", "DB_Servers.Count = ",
      "DB_Registered Items = ", "DB_Bans.Count = ", "Cmd_List.Count = ",   "Sync_Reply_List.Count = ",
      "Num_Servers = ",      "Direct_Links = "};
  std::vector<std::string> lines;
  lines.reserve(13);
  for (std::size_t i = 0; i < kLabels.size(); ++i) lines.push_back(std::string(kLabels[i]) + std::to_string(report.values[i]));
  lines.push_back(report.address);
  const std::string_view address = report.address;
  const bool private_prefix = address.starts_with("127.") || address.starts_with("10.") || address.starts_with("192.168.");
  lines.emplace_back(private_prefix ? "yep" : "nope");
  lines.emplace_back(":-b");
  return lines;
}

}  // namespace brellix::channels
