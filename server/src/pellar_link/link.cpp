#include "pellar_link/link.h"

#include "pellar_link/update_result.h"

#include <algorithm>

#include "observability/event_line.h"
#include "open_nap_tls/sealed_text.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/runtime_document_access.h"
#include "platform/desktop.h"
#include "reachability/external_address.h"
#include "support/unicode.h"

namespace brellix::pellar_link {
namespace {

LinkResult<std::optional<std::string>> read_section(const persistence::MainDatabase& database,
                                                    std::string_view section) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return link_failure(PellarLinkErrorKind::Storage);
  auto text = persistence::read_section_text(*connection, section);
  if (!text) return link_failure(PellarLinkErrorKind::Storage);
  return std::move(*text);
}

LinkResult<void> write_section(const persistence::MainDatabase& database, std::string_view section,
                               std::string_view text) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return link_failure(PellarLinkErrorKind::Storage);
  if (!open_nap_tls::upsert_settings_section_value(*connection, section, text, kLinkUpdatedBy)) {
    return link_failure(PellarLinkErrorKind::Storage);
  }
  return {};
}

LinkResult<persistence::ApplicationCipher> link_application_cipher(const persistence::MainDatabase& database) {
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return link_failure(PellarLinkErrorKind::Storage);
  return std::move(*cipher);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

PellarLink::PellarLink(persistence::MainDatabase database, reachability::PellarLinkHandle handle,
                       std::shared_ptr<reachability::DetectedExternalAddress> external,
                       std::shared_ptr<reachability::LocalIpv6> ipv6, ListenerViewSource listener_view)
    : machine_id([] { return platform::read_machine_id(); }),
      database_(std::move(database)),
      handle_(std::move(handle)),
      external_(std::move(external)),
      ipv6_(std::move(ipv6)),
      listener_view_(std::move(listener_view)) {}

std::shared_ptr<PellarLink> new_pellar_link(persistence::MainDatabase database, reachability::PellarLinkHandle handle,
                                            std::shared_ptr<reachability::DetectedExternalAddress> external,
                                            std::shared_ptr<reachability::LocalIpv6> ipv6,
                                            ListenerViewSource listener_view) {
  auto link = std::make_shared<PellarLink>(std::move(database), std::move(handle), std::move(external),
                                           std::move(ipv6), std::move(listener_view));
  if (auto state = read_pellar_link_state(link->database())) {
    const auto code = link_result_code(*state);
    link->with_status([&](RuntimeStatus& status) { status.result_code = code; });
  }
  return link;
}

LinkResult<StoredLinkState> read_pellar_link_state(const persistence::MainDatabase& database) {
  auto text = read_section(database, kLinkSection);
  if (!text) return std::unexpected(text.error());
  if (!*text) return StoredLinkState{};
  auto state = read_link_state_text(**text);
  if (!state) {
    observability::write_event_line("BRELLIX_PELLAR_LINK_UNREADABLE error={}", settings::describe(state.error()));
    return link_failure(PellarLinkErrorKind::Storage);
  }
  return std::move(*state);
}

LinkResult<void> save_pellar_link_state(PellarLink& link, const StoredLinkState& state) {
  if (auto written = write_section(link.database(), kLinkSection, write_link_state_text(state)); !written) {
    return written;
  }
  const auto code = link_result_code(state);
  link.with_status([&](RuntimeStatus& status) { status.result_code = code; });
  return {};
}

LinkResult<StoredIpv6> read_pellar_ipv6_state(const PellarLink& link) {
  auto text = read_section(link.database(), kIpv6Section);
  if (!text) return std::unexpected(text.error());
  StoredIpv6 state;
  if (*text) {
    auto read = read_ipv6_state_text(**text);
    if (read) {
      state = std::move(*read);
    } else {
      observability::write_event_line("BRELLIX_PELLAR_IPV6_UNREADABLE error={}", settings::describe(read.error()));
    }
  }
  if (state.delete_pending && state.pending_hosts.empty()) {
    auto link_state = read_pellar_link_state(link.database());
    if (!link_state) return std::unexpected(link_state.error());
    for (const auto& host : link_state->hosts) state.pending_hosts.push_back(host.fqdn);
  }
  return state;
}

LinkResult<void> save_pellar_ipv6_state(const persistence::MainDatabase& database, const StoredIpv6& state) {
  auto stored = read_section(database, kIpv6Section);
  if (!stored) return std::unexpected(stored.error());
  StoredIpv6 written = state;
  written.delete_pending = !written.pending_hosts.empty();
  return write_section(database, kIpv6Section, merge_ipv6_state_text(*stored, written));
}

LinkResult<StoredIpv6> record_sent_ipv6(PellarLink& link, const reachability::Ipv6Bytes& address, std::int64_t at) {
  auto lock = link.lock_state();
  auto state = read_pellar_ipv6_state(link);
  if (!state) return state;
  state->last_sent_ipv6 = reachability::format_ipv6(address);
  state->last_sent_at = at;
  if (auto saved = save_pellar_ipv6_state(link.database(), *state); !saved) return std::unexpected(saved.error());
  state->delete_pending = !state->pending_hosts.empty();
  return state;
}

LinkResult<void> store_pending_registration(PellarLink& link, const StoredRegistration& registration) {
  auto lock = link.lock_state();
  auto state = read_pellar_link_state(link.database());
  if (!state) return std::unexpected(state.error());
  state->registration = registration;
  state->registration_outcome.reset();
  return save_pellar_link_state(link, *state);
}

LinkResult<std::string> encrypt_link_secret(const PellarLink& link, std::span<const std::uint8_t> plain) {
  auto cipher = link_application_cipher(link.database());
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = open_nap_tls::seal_text(*cipher, plain);
  if (!sealed) return link_failure(PellarLinkErrorKind::Storage);
  return std::move(*sealed);
}

LinkResult<std::vector<std::uint8_t>> decrypt_link_secret(const PellarLink& link, std::string_view sealed) {
  auto cipher = link_application_cipher(link.database());
  if (!cipher) return std::unexpected(cipher.error());
  auto plain = open_nap_tls::open_sealed_text(*cipher, sealed);
  if (!plain) return link_failure(PellarLinkErrorKind::Storage);
  return std::move(*plain);
}

void replace_account(StoredLinkState& state, std::string email, std::string sealed_password) {
  if (!state.account || !ascii_iequal(state.account->email, email)) {
    state.hosts.clear();
    state.primary.reset();
    state.last_success.reset();
    state.last_result.reset();
  }
  state.account = StoredAccount{std::move(email), std::move(sealed_password)};
  state.halted.reset();
}

std::optional<LinkedNames> linked_host_names(const StoredLinkState& state) {
  if (!state.account || !state.primary) return std::nullopt;
  LinkedNames names;
  for (const auto& host : state.hosts) names.hosts.push_back(host.fqdn);
  names.primary = *state.primary;
  return names;
}

bool is_update_due(const std::optional<StoredSuccess>& last_success, const std::optional<std::string>& last_sent_ipv6,
                   std::uint32_t ipv4, bool ipv6_sent, const std::optional<reachability::Ipv6Bytes>& ipv6,
                   std::int64_t now) {
  if (!last_success) return true;
  if (last_success->ip != reachability::format_ipv4(ipv4)) return true;
  if (now - last_success->at > 86'399) return true;
  if (!ipv6_sent) return false;
  if (!last_sent_ipv6) return true;
  auto parsed = settings::parse_ip_address(*last_sent_ipv6);
  if (!parsed || parsed->family != settings::IpFamily::V6) return true;
  return !ipv6 || parsed->bytes != *ipv6;
}

LinkResult<std::string> normalize_host_name(std::string_view text) {
  std::string_view name = support::trim_white_space(text);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return link_failure(PellarLinkErrorKind::Invalid);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() > 253 || lower.find('.') == std::string::npos) return link_failure(PellarLinkErrorKind::Invalid);
  std::size_t start = 0;
  for (;;) {
    const auto dot = lower.find('.', start);
    const std::string_view label =
        std::string_view(lower).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) return link_failure(PellarLinkErrorKind::Invalid);
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return link_failure(PellarLinkErrorKind::Invalid);
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return lower;
}

std::optional<std::uint8_t> link_result_code(const StoredLinkState& state) {
  std::optional<std::string> halt = state.halted;
  if (!halt) {
    for (const auto& host : state.hosts) {
      if (host.halted) {
        halt = host.halted;
        break;
      }
    }
  }
  if (!halt) return std::nullopt;
  const auto result = update_result_of_word(*halt);
  if (!result) return std::nullopt;
  return static_cast<std::uint8_t>(*result);
}

std::optional<std::string> link_halt_word(const PellarLink& link) {
  const auto code = link.with_status([](const RuntimeStatus& status) { return status.result_code; });
  if (!code || *code > static_cast<std::uint8_t>(UpdateResult::Unexpected)) return std::nullopt;
  return std::string(update_result_word(static_cast<UpdateResult>(*code)));
}

AccountCredentials::~AccountCredentials() { persistence::wipe_secret(password); }

LinkResult<AccountCredentials> open_account_credentials(const PellarLink& link, const StoredAccount& account) {
  auto plain = decrypt_link_secret(link, account.password);
  if (!plain) return std::unexpected(plain.error());
  std::string password(plain->begin(), plain->end());
  persistence::wipe_secret(*plain);
  if (!support::is_valid_utf8(password)) {
    persistence::wipe_secret(password);
    return link_failure(PellarLinkErrorKind::Storage);
  }
  return AccountCredentials(account.email, std::move(password));
}

}  // namespace brellix::pellar_link
