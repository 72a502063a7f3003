#include "auxiliary_ports/report_text.h"

#include <algorithm>
#include <limits>

#include "features/server_admin/extended_report_row.h"

namespace brellix::auxiliary_ports {
namespace {

constexpr std::uint64_t kBytesPerGib = 1'073'741'824;

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::vector<ReportRecord> build_report_records(const ReportRecord& local, const std::vector<ReportRecord>& linked) {
  std::vector<ReportRecord> records;
  records.reserve(linked.size() + 1);
  records.push_back(local);
  records.insert(records.end(), linked.begin(), linked.end());
  return records;
}

std::string render_extended_report(const std::vector<ReportRecord>& records, bool hide_small_or_hub) {
  std::int64_t users = 0;
  std::int64_t slots = 0;
  std::int64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    users = add_saturating(users, record.users);
    slots = add_saturating(slots, record.slots);
    files = add_saturating(files, record.files);
    bytes = bytes > std::numeric_limits<std::uint64_t>::max() - record.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                             : bytes + record.bytes;
    if (hide_small_or_hub && (record.slots < 10 || record.hub)) continue;
    auto row = features::extended_report_row({record.name, std::to_string(record.port), std::to_string(record.users),
                                              std::to_string(record.slots), std::to_string(record.files),
                                              std::to_string(record.bytes / kBytesPerGib), record.info});
    if (row) rows.push_back(std::move(*row));
  }
  std::sort(rows.begin(), rows.end());
  std::string text = std::to_string(rows.size()) + " " + std::to_string(users) + " " + std::to_string(slots) + " " +
                     std::to_string(files) + " " + std::to_string(bytes / kBytesPerGib) + "\r\n";
  for (const auto& row : rows) {
    text += row;
    text += "\r\n";
  }
  return text;
}

}  // namespace brellix::auxiliary_ports
