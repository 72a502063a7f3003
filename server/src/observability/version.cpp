#include "observability/version.h"

#include <array>
#include <cstdio>

namespace brellix::observability {
namespace {

// __DATE__ is "Mmm dd yyyy" with a space-padded day.
constexpr std::string_view kCompileDate = __DATE__;

}  // namespace

std::string build_date_text() {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kCompileDate.substr(0, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  const char tens = kCompileDate[4] == ' ' ? '0' : kCompileDate[4];
  std::string text;
  text.append(kCompileDate.substr(7, 4));
  text.push_back('/');
  text.push_back(static_cast<char>('0' + month / 10));
  text.push_back(static_cast<char>('0' + month % 10));
  text.push_back('/');
  text.push_back(tens);
  text.push_back(kCompileDate[5]);
  return text;
}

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
