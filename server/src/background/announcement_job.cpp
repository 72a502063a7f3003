#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "background/jobs.h"
#include "features/command/wallops.h"
#include "persistence/accounts/account_names.h"
#include "protocol/channel_talk.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "registry/user_egress.h"
#include "runtime/interval.h"
#include "settings/store/announcement_delivery.h"

namespace brellix::background {
namespace {

struct LocalTarget {
  registry::SessionKey key;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

struct Candidate {
  std::vector<std::uint8_t> subject;
  std::string name;
};

// The marker byte, then the key's bytes.
template <typename Bytes>
std::vector<std::uint8_t> subject_key(std::uint8_t marker, const Bytes& bytes) {
  std::vector<std::uint8_t> subject(bytes.size() + 1);
  subject[0] = marker;
  std::transform(bytes.begin(), bytes.end(), subject.begin() + 1, [](auto c) { return static_cast<std::uint8_t>(c); });
  return subject;
}

std::vector<std::uint8_t> name_subject(std::string_view name) { return subject_key(1, name); }

// Message 628 for one encoding, the body cut at a character boundary to
// what the payload leaves beside the sender; none when nothing fits or a
// text does not encode.
std::optional<protocol::SharedBytes> announcement_frame(std::string_view sender, std::string_view body, protocol::Encoding encoding,
                                                        std::uint64_t max_payload) {
  auto encoded_sender = protocol::encode_text(sender, encoding);
  auto encoded_body = protocol::encode_text(body, encoding);
  if (!encoded_sender || !encoded_body) return std::nullopt;
  const std::uint64_t used = encoded_sender->size() + 1;
  const std::uint64_t room = max_payload > used ? max_payload - used : 0;
  const std::string_view body_bytes = encoded_body->view();
  const std::size_t fits = features::truncate_to_char_boundary(body_bytes, room, encoding);
  if (fits == 0) return std::nullopt;
  auto message = protocol::build_628_message(encoded_sender->view(), body_bytes.substr(0, fits));
  auto frame = protocol::encode_frame(message, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

}  // namespace

std::int64_t unix_now(const runtime::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

std::string normalise_line_breaks(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 8);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

runtime::Awaitable<std::vector<std::string>> run_announcement_pass(JobContext context) {
  std::vector<std::string> claimed;
  const SettingsSnapshot settings = context.settings ? context.settings() : nullptr;
  const auto& runtime = context.runtime;
  const bool active = settings && settings->announcement_enabled && !settings->announcement_body.empty() &&
                      runtime.database && runtime.registry;
  std::map<std::string, std::vector<LocalTarget>> targets;
  std::map<std::string, Candidate> candidates;
  std::vector<settings::AnnouncementSubject> subjects;
  std::string body;
  if (active) {
    auto locals = runtime.registry->collect_announcement_recipients();
    if (locals) {
      for (const auto& recipient : *locals) {
        const auto& identity = recipient.identity();
        std::string fold = persistence::derive_username_key(identity.nick);
        targets[fold].push_back(LocalTarget{recipient.key, identity.encoding});
        Candidate candidate;
        if (identity.account_id) {
          candidate.subject = subject_key(0, *identity.account_id);
        } else {
          candidate.subject = name_subject(identity.nick);
        }
        candidate.name = identity.nick;
        candidates[std::move(fold)] = std::move(candidate);
      }
    }
    if (auto remote = context.remote_users->list_remote_users()) {
      for (const auto& user : *remote) {
        if (user.user_mode & registry::kModeAnnounce) continue;
        std::string fold = persistence::derive_username_key(user.nick);
        if (candidates.contains(fold)) continue;
        candidates.emplace(std::move(fold), Candidate{name_subject(user.nick), user.nick});
      }
    }
    for (auto& [fold, candidate] : candidates) {
      subjects.push_back(settings::AnnouncementSubject{std::move(candidate.subject), candidate.name});
    }
    body = normalise_line_breaks(settings->announcement_body);
  }
  if (active && !subjects.empty()) {
    // The claim is one write transaction: it runs on the blocking pool.
    auto claim = [database = *runtime.database, subjects = std::move(subjects),
                  max = settings->announcement_max_deliveries, days = settings->announcement_interval_days,
                  now = unix_now(context.clock.get()), revision = settings->announcement_revision] {
      return settings::claim_announcement_deliveries(database, subjects, max, days, now, revision);
    };
    auto granted = co_await runtime::run_blocking(context.pool.get(), std::move(claim));
    if (granted && *granted) claimed = std::move(**granted);
  }
  // One frame per encoding, built when first needed.
  std::optional<std::optional<protocol::SharedBytes>> frames[2];
  for (const auto& name : claimed) {
    const std::string fold = persistence::derive_username_key(name);
    auto local = targets.find(fold);
    if (local != targets.end()) {
      for (const auto& target : local->second) {
        auto snapshot = runtime.registry->snapshot_user_terminal(fold, target.key);
        if (!snapshot || !*snapshot || !(*snapshot)->is_open()) continue;
        auto& frame = frames[target.encoding == protocol::Encoding::Utf8 ? 1 : 0];
        if (!frame) frame = announcement_frame(settings->announcement_sender, body, target.encoding, runtime.max_payload);
        if (!*frame) continue;
        (void)registry::push_outbound((*snapshot)->egress, registry::FramesItem{{**frame}});
      }
    } else if (runtime.egress) {
      auto encoded_sender = protocol::encode_text(settings->announcement_sender, protocol::Encoding::Cp932);
      auto encoded_body = protocol::encode_text(body, protocol::Encoding::Cp932);
      if (!encoded_sender || !encoded_body) continue;
      const std::uint64_t used = encoded_sender->size() + 1;
      const std::uint64_t room = runtime.max_payload > used ? runtime.max_payload - used : 0;
      const std::size_t fits = features::truncate_to_char_boundary(encoded_body->view(), room, protocol::Encoding::Cp932);
      if (fits == 0) continue;
      auto message = protocol::build_628_message(encoded_sender->view(), encoded_body->view().substr(0, fits));
      (void)runtime.egress->deliver(runtime.egress->recipients_of_user(fold), message);
    }
  }
  co_return claimed;
}

runtime::Awaitable<void> announcement_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(60), runtime::MissedTicks::CatchUp);
  for (;;) {
    co_await interval.tick();
    auto pass = run_announcement_pass(context);
    (void)co_await std::move(pass);
  }
}

}  // namespace brellix::background
