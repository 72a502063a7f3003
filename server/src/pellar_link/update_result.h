// The result of one host name in one address update, and the reading of the
// service's `/nic/update` reply into one result per host name.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reachability/service_transport.h"

namespace brellix::pellar_link {

enum class UpdateResult : std::uint8_t {
  Good,
  Nochg,
  Badauth,
  Nohost,
  Notfqdn,
  Abuse,
  Dnserr,
  ServerError,  // "911"
  RateLimited,
  Unreachable,
  Unexpected,
};

// "good", "nochg", "badauth", "nohost", "notfqdn", "abuse", "dnserr", "911",
// "rate_limited", "unreachable", "unexpected".
std::string_view update_result_word(UpdateResult result);
std::optional<UpdateResult> update_result_of_word(std::string_view word);

// A reply line's first word: the eight reply words, Unexpected for any other.
UpdateResult classify_update_word(std::string_view word);

// One result per host name: no reply all Unreachable; 401 all Badauth; 429
// all RateLimited; another status but 200 all Unexpected. For 200 the body's
// lines (carriage return dropped, trimmed, blank lines skipped): one line of
// an account-wide word (badauth, abuse, dnserr, 911, unexpected) for all;
// else line i for name i, Unexpected beyond the last line.
std::vector<UpdateResult> update_reply_codes(const std::optional<reachability::ServiceReply>& reply,
                                             std::size_t names);

// The first result that is neither good nor nochg; else nochg when none is
// good, else good.
UpdateResult overall_result(const std::vector<UpdateResult>& results);

}  // namespace brellix::pellar_link
