#include "pellar_link/update_result.h"

#include <algorithm>
#include <array>

namespace brellix::pellar_link {
namespace {

constexpr std::array<std::string_view, 11> kWords{"good",   "nochg",  "badauth",      "nohost",
                                                  "notfqdn", "abuse", "dnserr",       "911",
                                                  "rate_limited", "unreachable", "unexpected"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view update_result_word(UpdateResult result) { return kWords[static_cast<std::size_t>(result)]; }

std::optional<UpdateResult> update_result_of_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<UpdateResult>(i);
  }
  return std::nullopt;
}

UpdateResult classify_update_word(std::string_view word) {
  for (std::size_t i = 0; i <= static_cast<std::size_t>(UpdateResult::ServerError); ++i) {
    if (kWords[i] == word) return static_cast<UpdateResult>(i);
  }
  return UpdateResult::Unexpected;
}

std::vector<UpdateResult> update_reply_codes(const std::optional<reachability::ServiceReply>& reply,
                                             std::size_t names) {
  if (!reply) return std::vector(names, UpdateResult::Unreachable);
  if (reply->status == 401) return std::vector(names, UpdateResult::Badauth);
  if (reply->status == 429) return std::vector(names, UpdateResult::RateLimited);
  if (reply->status != 200) return std::vector(names, UpdateResult::Unexpected);
  std::vector<UpdateResult> lines;
  std::string_view body = reply->body;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    line = trim(line);
    if (line.empty()) continue;
    const auto space = std::find_if(line.begin(), line.end(), is_blank);
    lines.push_back(classify_update_word(line.substr(0, static_cast<std::size_t>(space - line.begin()))));
  }
  if (lines.size() == 1) {
    switch (lines.front()) {
      case UpdateResult::Badauth:
      case UpdateResult::Abuse:
      case UpdateResult::Dnserr:
      case UpdateResult::ServerError:
      case UpdateResult::Unexpected:
        return std::vector(names, lines.front());
      default:
        break;
    }
  }
  std::vector<UpdateResult> results(names, UpdateResult::Unexpected);
  for (std::size_t i = 0; i < names && i < lines.size(); ++i) results[i] = lines[i];
  return results;
}

UpdateResult overall_result(const std::vector<UpdateResult>& results) {
  bool any_good = false;
  for (UpdateResult result : results) {
    if (result == UpdateResult::Good) {
      any_good = true;
    } else if (result != UpdateResult::Nochg) {
      return result;
    }
  }
  return any_good ? UpdateResult::Good : UpdateResult::Nochg;
}

}  // namespace brellix::pellar_link
