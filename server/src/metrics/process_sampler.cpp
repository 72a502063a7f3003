#include "metrics/process_sampler.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace brellix::metrics {
namespace {

constexpr std::chrono::milliseconds kMinCpuInterval{200};

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of "key:" in a /proc status-like text, first number only.
std::optional<std::uint64_t> field_number(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      std::istringstream in(std::string(text.substr(at + key.size(), 64)));
      std::uint64_t value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    at += key.size();
  }
  return std::nullopt;
}

class LinuxProcessSampler final : public ProcessSampler {
 public:
  LinuxProcessSampler(std::filesystem::path volume, std::optional<int> pid)
      : volume_(std::move(volume)),
        proc_(std::filesystem::path("/proc") / (pid ? std::to_string(*pid) : std::string("self"))),
        ticks_per_second_(static_cast<double>(::sysconf(_SC_CLK_TCK))) {}

  std::expected<ProcessSample, ProcessMetricsError> sample() override {
    auto stat = read_text(proc_ / "stat");
    if (!stat) return std::unexpected(ProcessMetricsError{ProcessMetricsErrorKind::Unavailable});
    ProcessSample out;
    out.cpu = refresh_cpu(*stat);
    if (auto status = read_text(proc_ / "status")) {
      if (auto kb = field_number(*status, "VmRSS:")) out.resident_memory_bytes = *kb * 1024;
    }
    if (auto io = read_text(proc_ / "io")) {
      out.disk_read_bytes = field_number(*io, "read_bytes:");
      out.disk_write_bytes = field_number(*io, "write_bytes:");
    }
    // Asked twice: the first answer may be a stale cached figure.
    struct statvfs volume {};
    if (::statvfs(volume_.c_str(), &volume) == 0 && ::statvfs(volume_.c_str(), &volume) == 0) {
      out.disk_free_bytes = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
      out.disk_total_bytes = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
    }
    return out;
  }

 private:
  CpuReading refresh_cpu(const std::string& stat) {
    // Fields after the command name, which is in parentheses and may hold spaces.
    const auto close = stat.rfind(')');
    std::istringstream in(close == std::string::npos ? std::string() : stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int index = 3; in >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t ticks = utime + stime;
    if (!last_) {
      last_ = {now, ticks};
      return {CpuState::Unavailable, 0, "cpu_requires_second_refresh"};
    }
    const auto elapsed = now - last_->at;
    if (elapsed < kMinCpuInterval) {
      if (last_percent_) return {CpuState::CarriedOver, *last_percent_, {}};
      return {CpuState::Unavailable, 0, "cpu_refresh_too_soon"};
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double percent = static_cast<double>(ticks - last_->ticks) / ticks_per_second_ / seconds * 100.0;
    last_ = {now, ticks};
    if (!std::isfinite(percent)) return {CpuState::Unavailable, 0, "cpu_non_finite"};
    last_percent_ = percent;
    return {CpuState::Fresh, percent, {}};
  }

  struct Mark {
    std::chrono::steady_clock::time_point at;
    std::uint64_t ticks = 0;
  };
  std::filesystem::path volume_;
  std::filesystem::path proc_;
  double ticks_per_second_;
  std::optional<Mark> last_;
  std::optional<double> last_percent_;
};

}  // namespace

std::unique_ptr<ProcessSampler> make_linux_process_sampler(std::filesystem::path volume_path, std::optional<int> pid) {
  return std::make_unique<LinuxProcessSampler>(std::move(volume_path), pid);
}

HardwareInfo read_hardware_info() {
  HardwareInfo info;
  const unsigned processors = std::thread::hardware_concurrency();
  info.processors = processors == 0 ? 1 : processors;
  if (auto cpuinfo = read_text("/proc/cpuinfo")) {
    std::istringstream in(*cpuinfo);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
      if (key == "model name" && info.cpu_name.empty()) info.cpu_name = value;
      if (key == "cpu MHz" && !info.cpu_frequency_mhz) {
        try {
          info.cpu_frequency_mhz = static_cast<std::uint64_t>(std::llround(std::stod(value)));
        } catch (...) {
        }
      }
    }
  }
  struct sysinfo system {};
  if (::sysinfo(&system) == 0) info.total_memory_bytes = static_cast<std::uint64_t>(system.totalram) * system.mem_unit;
  return info;
}

std::optional<std::uint64_t> measure_process_memory() {
  auto status = read_text("/proc/self/status");
  if (!status) return std::nullopt;
  auto kb = field_number(*status, "VmRSS:");
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::optional<double> cpu_window_average(std::span<const CpuWindowEntry> entries) {
  double weighted = 0;
  double seconds = 0;
  for (const auto& entry : entries) {
    if (!(entry.seconds > 0) || !std::isfinite(entry.percent)) continue;
    weighted += entry.percent * entry.seconds;
    seconds += entry.seconds;
  }
  if (!(seconds > 0)) return std::nullopt;
  return weighted / seconds;
}

std::optional<std::chrono::system_clock::time_point> minute_boundary_due(std::chrono::system_clock::time_point now,
                                                                         std::chrono::seconds interval) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto step = interval.count();
  if (since < 0 || step <= 0) return std::nullopt;
  std::int64_t next = 0;
  if (__builtin_add_overflow((since / step) * step, step, &next)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(next));
}

}  // namespace brellix::metrics
