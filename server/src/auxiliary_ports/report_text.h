// The extended report: one row per server (this one first, then every linked
// server), a header with the totals, rows sorted as bytes and the rule that
// hides small servers and hubs. The text is CP932, lines end with CRLF.
// Pure functions; safe anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brellix::auxiliary_ports {

struct ReportRecord {
  std::string name;
  std::string info;
  std::int64_t users = 0;
  std::int64_t slots = 0;
  std::int64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint16_t port = 0;
  bool hub = false;
  friend bool operator==(const ReportRecord&, const ReportRecord&) = default;
};

// The local record first, then copies of the linked ones in their order.
std::vector<ReportRecord> build_report_records(const ReportRecord& local, const std::vector<ReportRecord>& linked);

// The header "<rows> <users> <slots> <files> <GiB>" and the kept rows, each
// line ended by CRLF. Sums saturate (they carry peers' figures) and count
// hidden and left-out rows too; a row CP932 cannot hold is left out with
// "BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932".
std::string render_extended_report(const std::vector<ReportRecord>& records, bool hide_small_or_hub);

}  // namespace brellix::auxiliary_ports
