// The revisioned settings families through the full administration router
// over loopback, as a logged-in administrator (session cookie and CSRF
// header) on kept-alive connections: 1,000 login-notice PUTs in a row (p50,
// p99); GETs from 8 readers while one client PUTs every 10 ms (GET p99, PUT
// p99); one MOTD PUT of 10,000 lines of 100 bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/settings/settings_families.h"
#include "admin/settings/settings_pages.h"
#include "admin_served.h"
#include "settings/store/snapshot_load.h"

namespace brellix {
namespace {

using namespace std::chrono_literals;
using bench::BenchClock;

constexpr std::string_view kLoginNoticePath = "/api/v1/admin/settings/login-notice";
constexpr std::string_view kMotdPath = "/api/v1/admin/settings/motd";

// The families and the settings pages over the served database, saved
// through a settings control of their own, as serve assembles them.
admin::http::Router settings_routes(bench::AdminUnderTest& server) {
  auto record = settings::load_or_bootstrap_settings_snapshot(server.database, "bench.example");
  auto control = std::make_shared<settings::OpenNapSettingsControl>(*record);
  auto frame = std::make_shared<const admin::SettingsFrameState>(
      admin::SettingsFrameState{server.database, control, &server.scheduler->blocking_pool()});
  admin::http::Router routes = admin::settings_families_routes(frame);
  routes.merge(admin::settings_family_routes(frame));
  return routes;
}

// Served with a stored credential and a logged-in administrator, or as the
// password-less local administrator.
struct SettingsServer {
  explicit SettingsServer(bool password)
      : admin(password, nullptr, {}, settings_routes),
        session(password ? bench::log_in(admin.port) : bench::AdminSession{}) {}
  bench::AdminUnderTest admin;
  bench::AdminSession session;
};

// One kept-alive connection of the logged-in administrator.
class SettingsClient {
 public:
  explicit SettingsClient(const SettingsServer& server)
      : fd_(bench::connect_to(server.admin.port)),
        common_(server.session.cookie.empty() ? "Host: 127.0.0.1\r\n"
                                              : "Host: 127.0.0.1\r\nCookie: " + server.session.cookie + "\r\n"),
        origin_("Origin: http://127.0.0.1:" + std::to_string(server.admin.port) + "\r\n" +
                (server.session.csrf.empty() ? "" : "x-brellix-csrf: " + server.session.csrf + "\r\n")) {}
  ~SettingsClient() { ::close(fd_); }
  SettingsClient(const SettingsClient&) = delete;
  SettingsClient& operator=(const SettingsClient&) = delete;

  unsigned get(std::string_view path) {
    return bench::round_trip(fd_, "GET " + std::string(path) + " HTTP/1.1\r\n" + common_ + "\r\n", buffer_);
  }
  unsigned put(std::string_view path, const std::string& body, std::uint64_t revision) {
    std::string request = "PUT " + std::string(path) + " HTTP/1.1\r\n" + common_ + origin_ +
                          "Content-Type: application/json\r\nIf-Match: " + std::to_string(revision) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return bench::round_trip(fd_, request, buffer_);
  }
  // The "revision" of the last answer's document; 0 when it has none.
  std::uint64_t revision() const {
    const auto at = buffer_.find("\"revision\":");
    std::uint64_t value = 0;
    if (at != std::string::npos) std::from_chars(buffer_.data() + at + 11, buffer_.data() + buffer_.size(), value);
    return value;
  }

 private:
  int fd_;
  std::string common_;
  std::string origin_;
  std::string buffer_;
};

std::string login_notice_body(std::uint64_t n) {
  return R"({"enabled":true,"sender":"LoginIMBot","body":"Welcome, visitor )" + std::to_string(n) +
         R"(. Be kind in the channels."})";
}

double millis_since(BenchClock::time_point began) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - began).count();
}

// 1,000 login-notice PUTs one after the other, each under the revision the
// previous answer gave.
void settings_families_login_notice_puts(benchmark::State& state) {
  SettingsServer server(true);
  SettingsClient client(server);
  if (client.get(kLoginNoticePath) != 200) {
    state.SkipWithError("login notice GET refused");
    return;
  }
  std::uint64_t revision = client.revision();
  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const auto body = login_notice_body(revision);
      const auto began = BenchClock::now();
      const unsigned status = client.put(kLoginNoticePath, body, revision);
      latencies.push_back(millis_since(began));
      if (status != 200) {
        state.SkipWithError("login notice PUT refused");
        return;
      }
      revision = client.revision();
    }
  }
  state.counters["put_p50_ms"] = bench::percentile(latencies, 0.50);
  state.counters["put_p99_ms"] = bench::percentile(latencies, 0.99);
}
BENCHMARK(settings_families_login_notice_puts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 readers GET the login notice as fast as they are answered while one
// writer PUTs it every 10 ms, for three seconds. Argument 0: the
// password-less local administrator; 1: a logged-in one, whose every
// request reads the stored credential under the four lookup slots, so a
// burst beyond them is answered 503 (counted apart; the percentiles are of
// the 200 answers).
void settings_families_gets_under_puts(benchmark::State& state) {
  SettingsServer server(state.range(0) == 1);
  constexpr int kReaders = 8;
  std::vector<double> gets;
  std::vector<double> puts;
  std::atomic<std::uint64_t> unavailable{0};
  std::atomic<bool> failed{false};
  const auto counted = [&](unsigned status) {
    if (status == 503) ++unavailable;
    else if (status != 200) failed = true;
    return status == 200;
  };
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> per_reader(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        SettingsClient client(server);
        while (!stop.load()) {
          const auto began = BenchClock::now();
          if (counted(client.get(kLoginNoticePath))) per_reader[static_cast<std::size_t>(r)].push_back(millis_since(began));
        }
      });
    }
    SettingsClient writer(server);
    while (!counted(writer.get(kLoginNoticePath)) && !failed) {
    }
    std::uint64_t revision = writer.revision();
    const auto start = BenchClock::now();
    for (int tick = 1; BenchClock::now() - start < 3s; ++tick) {
      const auto body = login_notice_body(revision);
      const auto began = BenchClock::now();
      if (counted(writer.put(kLoginNoticePath, body, revision))) {
        puts.push_back(millis_since(began));
        revision = writer.revision();
      }
      std::this_thread::sleep_until(start + tick * 10ms);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    for (auto& samples : per_reader) gets.insert(gets.end(), samples.begin(), samples.end());
  }
  if (failed) state.SkipWithError("a GET or PUT was refused");
  state.counters["get_p50_ms"] = bench::percentile(gets, 0.50);
  state.counters["get_p99_ms"] = bench::percentile(gets, 0.99);
  state.counters["gets_per_s"] = static_cast<double>(gets.size()) / 3.0 / static_cast<double>(state.iterations());
  state.counters["put_p99_ms"] = bench::percentile(puts, 0.99);
  state.counters["puts"] = static_cast<double>(puts.size());
  state.counters["unavailable_503"] = static_cast<double>(unavailable.load());
}
BENCHMARK(settings_families_gets_under_puts)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One MOTD PUT of 10,000 lines of 100 bytes (about 1 MB).
void settings_families_motd_put_10000_lines(benchmark::State& state) {
  SettingsServer server(true);
  SettingsClient client(server);
  (void)client.get(kMotdPath);
  std::uint64_t revision = client.revision();
  std::string motd;
  for (int i = 0; i < 10'000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(100, 'x');
    motd += (i ? "\\n" : "") + line;
  }
  std::string body = R"({"body":")" + motd + "\"}";
  constexpr std::size_t kFirstCharacter = 9;
  for (auto _ : state) {
    // A different first character each time, so every save changes the text.
    body[kFirstCharacter] = static_cast<char>('a' + revision % 26);
    if (client.put(kMotdPath, body, revision) != 200) {
      state.SkipWithError("MOTD PUT refused");
      return;
    }
    revision = client.revision();
  }
}
BENCHMARK(settings_families_motd_put_10000_lines)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix
