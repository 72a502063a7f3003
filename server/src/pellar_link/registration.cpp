#include "pellar_link/registration.h"

#include <charconv>
#include <chrono>

#include "observability/event_line.h"
#include "pellar_link/sealed_password.h"
#include "persistence/accounts/passwords.h"
#include "settings/json_text.h"
#include "support/crypto.h"
#include "support/decimal.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::pellar_link {
namespace {

void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}


bool valid_registration_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// The device text: the machine identifier, else the stored seed (made and
// saved the first time).
LinkResult<std::string> device_text(PellarLink& link) {
  if (auto guid = read_machine_guid_text(link)) return std::move(*guid);
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (state->device_seed) return *state->device_seed;
  auto seed = support::random_bytes(32);
  if (!seed) return link_failure(PellarLinkErrorKind::Storage);
  state->device_seed = support::hex_encode(*seed);
  if (auto saved = save_pellar_link_state(link, *state); !saved) return std::unexpected(saved.error());
  return *state->device_seed;
}

std::string registration_body(std::string_view email, std::string_view locale, std::string_view public_key) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("email");
  writer.string_value(email);
  writer.key("locale");
  writer.string_value(locale);
  writer.key("public_key");
  writer.string_value(public_key);
  writer.end_object();
  return writer.take();
}

}  // namespace

std::optional<std::string> read_machine_guid_text(const PellarLink& link) {
  if (!link.machine_id) return std::nullopt;
  auto text = link.machine_id();
  if (!text) return std::nullopt;
  const std::string_view trimmed = support::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string derive_device_id(std::string_view device_text) {
  std::string labelled = "brellix-device:";
  labelled.append(device_text);
  const auto digest = support::sha256(std::string_view(labelled));
  return support::hex_encode(digest);
}

std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text) {
  text = support::trim_white_space(text);
  if (text.size() < 20) return std::nullopt;
  if (!text.ends_with('Z') && !text.ends_with("+00:00")) return std::nullopt;
  const std::string_view head = text.substr(0, 19);
  const auto t = head.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = head.substr(0, t);
  const std::string_view time = head.substr(t + 1);
  const auto d1 = date.find('-');
  const auto d2 = d1 == std::string_view::npos ? d1 : date.find('-', d1 + 1);
  const auto c1 = time.find(':');
  const auto c2 = c1 == std::string_view::npos ? c1 : time.find(':', c1 + 1);
  if (d2 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
  const auto year = support::parse_decimal_digits<int>(date.substr(0, d1));
  const auto month = support::parse_decimal_digits<unsigned>(date.substr(d1 + 1, d2 - d1 - 1));
  const auto day = support::parse_decimal_digits<unsigned>(date.substr(d2 + 1));
  const auto hour = support::parse_decimal_digits<unsigned>(time.substr(0, c1));
  const auto minute = support::parse_decimal_digits<unsigned>(time.substr(c1 + 1, c2 - c1 - 1));
  const auto second = support::parse_decimal_digits<unsigned>(time.substr(c2 + 1));
  if (!year || !month || !day || !hour || !minute || !second || *year > 9999) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<std::int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86'400 + *hour * 3600 +
         *minute * 60 + *second;
}

LinkResult<void> start_device_registration(PellarLink& link, std::string_view email, std::string_view locale,
                                           std::int64_t now) {
  auto address = validate_account_email(email);
  if (!address) return std::unexpected(address.error());
  const std::string_view sent_locale = locale == "ja" ? "ja" : "en";
  auto keys = support::x25519_generate();
  if (!keys) return link_failure(PellarLinkErrorKind::Storage);
  struct KeyWipe {
    std::array<std::uint8_t, 32>& key;
    ~KeyWipe() { wipe(key); }
  } key_wipe{keys->private_key};
  auto device = device_text(link);
  if (!device) return std::unexpected(device.error());
  auto request = reachability::build_post_json_request(
      reachability::service_endpoints().root + "/api/v1/registrations", {{"X-Device-Id", derive_device_id(*device)}},
      registration_body(*address, sent_locale, support::base64url_encode(keys->public_key)));
  auto reply = link.transport().send(request);
  if (!reply || reply->status != 202) return std::unexpected(classify_failed_reply(reply));
  auto accepted = read_accepted(reply->body);
  if (!accepted || !valid_registration_id(accepted->registration_id) || accepted->poll_token.empty()) {
    return link_failure(PellarLinkErrorKind::Unexpected);
  }
  StoredRegistration registration;
  registration.id = accepted->registration_id;
  registration.email = *address;
  registration.expires_at = parse_rfc3339_utc(accepted->expires_at).value_or(now + 86'400);
  registration.poll_interval = std::max<std::uint64_t>(accepted->poll_interval.value_or(10), 10);
  auto sealed_key = encrypt_link_secret(link, keys->private_key);
  wipe(keys->private_key);
  if (!sealed_key) return std::unexpected(sealed_key.error());
  auto sealed_token = encrypt_link_secret(link, support::as_bytes(accepted->poll_token));
  persistence::wipe_secret(accepted->poll_token);
  if (!sealed_token) return std::unexpected(sealed_token.error());
  registration.private_key = std::move(*sealed_key);
  registration.poll_token = std::move(*sealed_token);
  if (auto stored = store_pending_registration(link, registration); !stored) return stored;
  link.registration_wakeup().notify();
  return {};
}

LinkResult<RegistrationPoll> poll_device_registration(PellarLink& link, std::int64_t now) {
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->registration) return RegistrationPoll{};
  const StoredRegistration registration = *state->registration;
  const std::uint64_t interval = std::max<std::uint64_t>(registration.poll_interval, 10);
  const RegistrationPoll again{interval};
  auto token_bytes = decrypt_link_secret(link, registration.poll_token);
  if (!token_bytes) return std::unexpected(token_bytes.error());
  persistence::WipedText token(std::string(token_bytes->begin(), token_bytes->end()));
  persistence::wipe_secret(*token_bytes);
  if (!support::is_valid_utf8(*token)) return link_failure(PellarLinkErrorKind::Storage);
  std::optional<std::string_view> outcome;
  std::optional<reachability::ServiceReply> reply;
  {
    persistence::WipedText bearer("Bearer " + *token);
    reply = link.transport().send(reachability::build_get_request(
        reachability::service_endpoints().root + "/api/v1/registrations/" +
            reachability::percent_encode_component(registration.id),
        {{"Authorization", *bearer}}));
  }
  if (!reply) {
    if (now <= registration.expires_at + 3600) return again;
    outcome = "expired";
  } else if (reply->status == 401 || reply->status == 404) {
    outcome = "lost";
  } else if (reply->status == 429) {
    return RegistrationPoll{std::max(reply->retry_after.value_or(0), interval)};
  } else if (reply->status != 200) {
    return again;
  } else {
    auto read = read_registration_state(reply->body);
    if (!read) return again;
    const State& reply_state = *read;
    const bool has_sealed = reply_state.sealed_password.has_value();
    if (reply_state.status == "pending") return again;
    if (reply_state.status == "verified") {
      if (has_sealed) {
        if (auto completed = complete_device_registration(link, registration, *reply_state.sealed_password,
                                                          reply_state.email);
            !completed) {
          return std::unexpected(completed.error());
        }
        return RegistrationPoll{};
      }
      if (!reply_state.delivered.value_or(false)) return again;
      outcome = "delivered";
    } else if (reply_state.status == "failed" && reply_state.reason == "challenge") {
      outcome = "challenge";
    } else if (reply_state.reason == "registered") {
      outcome = "registered";
    } else if (reply_state.status == "failed") {
      outcome = "failed";
    } else if (reply_state.status == "expired") {
      outcome = "expired";
    } else {
      return again;
    }
  }
  if (auto recorded = record_registration_outcome(link, registration.id, *outcome, std::nullopt); !recorded) {
    return std::unexpected(recorded.error());
  }
  return RegistrationPoll{};
}

LinkResult<void> complete_device_registration(PellarLink& link, const StoredRegistration& registration,
                                              const SealedPassword& sealed, const std::optional<std::string>& email) {
  auto key = decrypt_link_secret(link, registration.private_key);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) {
    persistence::wipe_secret(*key);
    return link_failure(PellarLinkErrorKind::Storage);
  }
  auto opened = open_sealed_password(*key, sealed, registration.id);
  persistence::wipe_secret(*key);
  if (!opened) {
    observability::write_event_line("BRELLIX_PELLAR_REGISTRATION_UNREADABLE error={}", describe(opened.error()));
    return record_registration_outcome(link, registration.id, "unreadable", std::nullopt);
  }
  persistence::WipedText password(std::move(*opened));
  std::string address = registration.email;
  if (email) {
    if (auto checked = validate_account_email(*email)) address = std::move(*checked);
  }
  auto sealed_password = encrypt_link_secret(link, support::as_bytes(*password));
  if (!sealed_password) return std::unexpected(sealed_password.error());
  if (auto recorded = record_registration_outcome(link, registration.id, "completed",
                                                  StoredAccount{std::move(address), std::move(*sealed_password)});
      !recorded) {
    return recorded;
  }
  link.update_wakeup().notify();
  return {};
}

LinkResult<void> record_registration_outcome(PellarLink& link, std::string_view id, std::string_view outcome,
                                             std::optional<StoredAccount> account) {
  observability::write_event_line("BRELLIX_PELLAR_REGISTRATION outcome={}", outcome);
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->registration || state->registration->id != id) return {};
  state->registration.reset();
  state->registration_outcome = std::string(outcome);
  if (account) replace_account(*state, std::move(account->email), std::move(account->password));
  return save_pellar_link_state(link, *state);
}

LinkResult<void> cancel_device_registration(PellarLink& link) {
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  if (!state->registration && !state->registration_outcome) return {};
  state->registration.reset();
  state->registration_outcome.reset();
  return save_pellar_link_state(link, *state);
}

}  // namespace brellix::pellar_link
