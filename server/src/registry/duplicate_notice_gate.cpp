#include "registry/duplicate_notice_gate.h"

#include <algorithm>
#include <vector>

#include "registry/event_lines.h"

namespace brellix::registry {

namespace {

// The source address: IPv4 (mapped or not) whole, IPv6 its first 64 bits.
PeerAddress source_of(const PeerAddress& address) {
  PeerAddress source = address.canonical();
  if (source.is_v6()) std::fill(source.bytes.begin() + 8, source.bytes.end(), std::uint8_t{0});
  return source;
}

}  // namespace

std::string DuplicateNoticeGate::source_text(const PeerAddress& source) {
  const PeerAddress kept = source_of(source);
  if (!kept.is_v6()) return kept.text();
  return kept.text() + "/64";
}

bool DuplicateNoticeGate::admit(std::string_view user_key, const PeerAddress& address, runtime::SteadyTime now) {
  const PeerAddress source = source_of(address);
  SourceKey source_key{};
  source_key[0] = source.is_v6() ? 6 : 4;
  std::copy(source.bytes.begin(), source.bytes.end(), source_key.begin() + 1);
  Key key{std::string(user_key), source_key};

  auto line_of = [](const Key& held_key, const Entry& entry) {
    PeerAddress held_source;
    held_source.family = held_key.second[0] == 6 ? support::IpFamily::V6 : support::IpFamily::V4;
    std::copy(held_key.second.begin() + 1, held_key.second.end(), held_source.bytes.begin());
    return HeldLine{held_key.first, source_text(held_source), entry.held};
  };
  std::vector<HeldLine> lines;
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    // Pairs whose interval is over are let go, oldest first, their counts
    // told; the pair of this attempt is among them when it is due again.
    auto let_go_oldest = [&] {
      auto oldest = order_.front();
      if (oldest->second.held > 0) lines.push_back(line_of(oldest->first, oldest->second));
      entries_.erase(oldest);
      order_.pop_front();
    };
    while (!order_.empty() && now - order_.front()->second.sent_at >= kInterval) let_go_oldest();
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      ++found->second.held;
      ++held_;
    } else {
      if (users_.size() >= capacity_) {
        std::erase_if(users_, [now](const auto& user) { return now - user.second.since >= kInterval; });
        if (users_.size() >= capacity_) users_.erase(users_.begin());
      }
      auto [window, fresh] = users_.try_emplace(std::string(user_key), UserWindow{now, 0});
      if (!fresh && now - window->second.since >= kInterval) window->second = UserWindow{now, 0};
      send = window->second.sent < kNoticesPerUser;
      if (send) ++window->second.sent;
      if (entries_.size() >= capacity_) let_go_oldest();
      order_.push_back(entries_.emplace(std::move(key), Entry{now, send ? 0u : 1u}).first);
      if (!send) ++held_;
    }
  }
  for (const auto& line : lines) {
    write_event_line_formatted("BRELLIX_DUPLICATE_LOGIN_NOTICES_HELD user={} address={} held={}", line.user,
                               line.source, line.held);
  }
  return send;
}

}  // namespace brellix::registry
