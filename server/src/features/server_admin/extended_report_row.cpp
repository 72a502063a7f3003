#include "features/server_admin/extended_report_row.h"

#include "encoding/cp932.h"
#include "observability/event_line.h"

namespace brellix::features {

std::optional<std::string> extended_report_row(const std::vector<std::string>& fields) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(' ');
    row += fields[i];
  }
  auto encoded = encoding::encode_cp932(row);
  if (!encoded) {
    observability::write_event_line("BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932");
    return std::nullopt;
  }
  return std::move(*encoded);
}

}  // namespace brellix::features
