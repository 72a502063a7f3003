// Process figures of this server for the metric buckets and the realtime
// view: CPU use, resident memory, disk I/O counters and the free space of
// the volume that holds the data. Read from /proc and statvfs on this
// platform. A sampler belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metrics/metric_error.h"

namespace brellix::metrics {

enum class CpuState : std::uint8_t { Fresh, CarriedOver, Unavailable };

struct CpuReading {
  CpuState state = CpuState::Unavailable;
  double percent = 0;  // of one processor
  // Unavailable: "cpu_refresh_too_soon", "cpu_requires_second_refresh" or
  // "cpu_non_finite".
  std::string_view reason;
};

struct ProcessSample {
  CpuReading cpu;
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> disk_read_bytes;   // cumulative
  std::optional<std::uint64_t> disk_write_bytes;  // cumulative
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint64_t> disk_total_bytes;
};

struct HardwareInfo {
  std::string cpu_name;
  std::optional<std::uint64_t> cpu_frequency_mhz;
  std::optional<std::uint64_t> total_memory_bytes;
  unsigned processors = 1;
};

class ProcessSampler {
 public:
  virtual ~ProcessSampler() = default;
  // Refreshes the figures; ProcessMetricsErrorKind::Unavailable when the
  // process cannot be read.
  virtual std::expected<ProcessSample, ProcessMetricsError> sample() = 0;
};

// Reads /proc/<pid> (the current process by default) and the volume of
// `volume_path`. A CPU reading needs two refreshes at least 200 ms apart;
// a refresh sooner than that carries the last value over.
std::unique_ptr<ProcessSampler> make_linux_process_sampler(std::filesystem::path volume_path,
                                                           std::optional<int> pid = std::nullopt);

HardwareInfo read_hardware_info();

// The resident memory of the current process, or nothing.
std::optional<std::uint64_t> measure_process_memory();

// Σ(value × seconds) / Σ(seconds) over the fresh readings of a window;
// nothing when no time was covered.
struct CpuWindowEntry {
  double percent = 0;
  double seconds = 0;
};
std::optional<double> cpu_window_average(std::span<const CpuWindowEntry> entries);

// The next boundary after `now` of the interval grid of Unix time;
// nothing before 1970, for a zero interval or on overflow.
std::optional<std::chrono::system_clock::time_point> minute_boundary_due(std::chrono::system_clock::time_point now,
                                                                         std::chrono::seconds interval);

}  // namespace brellix::metrics
