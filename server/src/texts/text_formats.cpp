#include "texts/text_formats.h"

namespace brellix::texts {
namespace {

std::string group_digits(std::uint64_t value, char separator) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(separator);
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::string format_thousands_dot(std::uint64_t value) { return group_digits(value, '.'); }

std::string format_thousands_comma(std::uint64_t value) { return group_digits(value, ','); }

std::string format_duration_text(ProtocolLocale locale, std::uint64_t seconds) {
  const std::string days = std::to_string(seconds / 86400);
  const std::string hours = std::to_string(seconds % 86400 / 3600);
  const std::string minutes = std::to_string(seconds % 3600 / 60);
  const std::string secs = std::to_string(seconds % 60);
  if (seconds >= 86400) {
    return render_protocol_text(
        Key::BAN_DURATION_DAYS, locale,
        {{"days", days}, {"hours", hours}, {"minutes", minutes}, {"seconds", secs}});
  }
  if (seconds >= 3600) {
    return render_protocol_text(Key::BAN_DURATION_HOURS, locale,
                                {{"hours", hours}, {"minutes", minutes}, {"seconds", secs}});
  }
  return render_protocol_text(Key::BAN_DURATION_MINUTES, locale,
                              {{"minutes", minutes}, {"seconds", secs}});
}

}  // namespace brellix::texts
