#include "observability/version.h"

namespace brellix::observability {

std::string build_date_text() { return BRELLIX_BUILD_DATE; }

std::string format_server_version_id() {
  std::string text(kProductName);
  for (char& c : text) {
    if (c == ' ') c = '-';
  }
  text.push_back(' ');
  text.append(kProgramVersion);
  text.append(" [");
  text.append(build_date_text());
  text.push_back(']');
  return text;
}

std::string format_version_banner() {
  std::string text(kProductName);
  text.push_back(' ');
  text.append(kProgramVersion);
  text.append(" (");
  text.append(kPublisherText);
  text.push_back(')');
  return text;
}

}  // namespace brellix::observability
