#include "registry/relay_helpers.h"

#include <charconv>
#include <limits>

#include "registry/event_lines.h"
#include "registry/user_egress.h"

namespace brellix::registry {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> parse_optional_u16(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int64_t> parse_optional_i64(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(
    const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto space = text->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{text->substr(0, space), text->substr(space + 1)};
}

bool is_valid_list_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool record_list_contains_name(std::optional<std::vector<std::string>> list, std::string_view name) {
  return list && list_contains_valid_name(&*list, name);
}

std::optional<std::string> copy_shared_bytes_to_vec(std::optional<protocol::SharedBytes> bytes) {
  if (!bytes) return std::nullopt;
  return bytes->to_string();
}

std::optional<std::string> clone_optional_bytes(const std::optional<std::string_view>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

std::optional<TargetDescription> local_target_description(std::optional<SessionSnapshot> snapshot) {
  if (!snapshot) return std::nullopt;
  return TargetDescription{snapshot->identity().nick, false, snapshot->identity().login_value};
}

std::optional<TargetDescription> remote_target_fallback(RemoteUserTable& remote_users, std::string_view name,
                                                        std::optional<TargetDescription> current) {
  if (current) return current;
  auto found = remote_users.lookup_remote_user(name);
  if (!found || !*found) return std::nullopt;
  return TargetDescription{(*found)->nick, true, (*found)->login_value};
}

std::string second_text_or_first(const std::pair<std::string, std::optional<std::string>>& texts) {
  return texts.second ? *texts.second : texts.first;
}

bool list_contains_valid_name(const std::vector<std::string>* list, std::string_view name) {
  if (!list || !is_valid_list_name(name)) return false;
  std::string wanted = ascii_lower(name);
  for (const auto& entry : *list) {
    if (is_valid_list_name(entry) && ascii_lower(entry) == wanted) return true;
  }
  return false;
}

bool valid_name_not_in_keys(const std::set<std::string>& keys, std::string_view name) {
  return is_valid_list_name(name) && !keys.contains(ascii_lower(name));
}

std::string format_elapsed_millis(std::chrono::steady_clock::time_point reference,
                                  const std::optional<std::chrono::steady_clock::time_point>& at) {
  if (!at) return "-";
  if (*at < reference) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*at - reference).count());
}

std::vector<RecipientRecord> recipients_or_empty(RegistryResult<std::vector<RecipientRecord>> recipients) {
  if (recipients) return std::move(*recipients);
  write_event_line_formatted("BRELLIX_LINK_LEVEL_NOTICE_DEGRADED target-terminals error={}",
                             describe(recipients.error()));
  return {};
}

std::optional<UnclaimedPlan> snapshot_unclaimed_plan(UserEgress& egress, std::string_view asker,
                                                     const BrowseLinkPair& pair) {
  auto locked = egress.browse_responses().plans().lock();
  if (!locked) return std::nullopt;
  auto it = (*locked)->find(name_key(asker));
  if (it == (*locked)->end()) return std::nullopt;
  const auto& plan = it->second;
  if (!plan.asker_state || plan.link_pair != pair || plan.claimed) return std::nullopt;
  return UnclaimedPlan{plan.source, plan.asker, *plan.asker_state};
}

std::uint8_t check_plan_link(UserEgress& egress, std::string_view asker, const BrowseLinkPair& pair) {
  auto locked = egress.browse_responses().plans().lock();
  if (!locked) return 2;
  auto it = (*locked)->find(name_key(asker));
  if (it == (*locked)->end()) return 2;
  return it->second.link_pair == pair ? 0 : 1;
}

bool write_plan_response(UserEgress& egress, std::string_view asker, const BrowseSource& source,
                         const BrowseLinkPair& pair, bool still_valid, OutboundPermit permit,
                         protocol::SharedBytes frame) {
  auto locked = egress.browse_responses().plans().lock();
  if (!locked) return false;
  auto it = (*locked)->find(name_key(asker));
  if (it == (*locked)->end() || !still_valid) return false;
  const auto& plan = it->second;
  if (plan.source != source || plan.link_pair != pair || plan.claimed) return false;
  push_outbound_unbudgeted(std::move(permit), FramesItem{{std::move(frame)}});
  return true;
}

}  // namespace brellix::registry
