#include "persistence/accounts/list_rows.h"

#include <algorithm>

#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/unicode.h"

namespace brellix::persistence {

using detail::fail;

namespace {

constexpr std::uint64_t kLastVisitMax = 253'402'300'799;

}  // namespace

bool rows_need_cipher(const std::vector<AdminUserListRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const AdminUserListRow& row) {
    return row.credential_encoding == "slavanap_encoded" && row.password_ciphertext.has_value();
  });
}

PersistenceResult<RegisteredUserItem> registered_user_item_from_row(const AdminUserListRow& row,
                                                                    const UserRowContext& context) {
  RegisteredUserItem item;
  if (context.cipher != nullptr && row.credential_encoding == "slavanap_encoded" && row.password_ciphertext) {
    const auto& stored = *row.password_ciphertext;
    if (stored.size() < 12) return fail(PersistenceErrorKind::InvalidCiphertext);
    auto plain = decrypt_aes_gcm(*context.cipher, std::span(stored).first(12), std::span(stored).subspan(12));
    if (!plain) return fail(PersistenceErrorKind::InvalidCiphertext);
    item.password_unset = std::equal(plain->begin(), plain->end(), context.encoded_empty_password.begin(),
                                     context.encoded_empty_password.end(),
                                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    wipe_secret(*plain);
  }
  if (!row.balance) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (auto ok = check_account_id(row.id); !ok) return std::unexpected(ok.error());
  item.state_bits = row.state_bits.value_or(0);
  if (item.state_bits < 0) return fail(PersistenceErrorKind::InvalidSchema);
  item.id_text = account_id_text(row.id);
  if (context.key_order) {
    item.cursor = row.username_key;
    item.cursor += '\0';
    item.cursor += row.id_hex;
  } else {
    item.cursor = std::to_string(context.offset + context.row_index + 1);
  }
  if (row.level < 0 || row.level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
  auto parts = last_address_parts(row.last_ipv4, row.last_ipv6);
  if (!parts) return std::unexpected(parts.error());
  item.last_address = format_last_address(*parts);
  if (!row.last_seen) return fail(PersistenceErrorKind::InvalidStoredAccount);
  item.last_visit = *row.last_seen < 0 ? std::nullopt : format_last_visit(static_cast<std::uint64_t>(*row.last_seen));
  if (!row.downloads || !row.uploads) return fail(PersistenceErrorKind::InvalidStoredAccount);
  if (*row.downloads < 0 || *row.uploads < 0) return fail(PersistenceErrorKind::InvalidSchema);
  item.downloads = *row.downloads;
  item.uploads = *row.uploads;
  item.level = row.level;
  item.muzzled = (item.state_bits & 1) != 0;
  item.is_friend = row.is_friend;
  item.online_rate = row.online_rate;
  item.username = row.username;
  item.point_balance = *row.balance;
  return item;
}

PersistenceResult<BanListItem> ban_item_from_row(AdminBanListRow row) {
  if (row.id.size() != kAccountIdSize) return fail(PersistenceErrorKind::InvalidSchema);
  std::string id_text = account_id_text(row.id);
  return BanListItem{std::move(row), std::move(id_text)};
}

PersistenceResult<PageCursor> split_page_cursor(std::optional<std::string_view> cursor) {
  if (!cursor) return PageCursor{};
  const auto nul = cursor->find('\0');
  if (nul == std::string_view::npos) return fail(PersistenceErrorKind::InvalidSchema);
  return PageCursor{std::string(cursor->substr(0, nul)), std::string(cursor->substr(nul + 1))};
}

PersistenceResult<LastAddressParts> last_address_parts(std::optional<std::int64_t> last_ipv4,
                                                       const std::optional<std::string>& last_ipv6) {
  LastAddressParts parts;
  if (last_ipv4 && *last_ipv4 != 0) {
    if (*last_ipv4 < 0) return fail(PersistenceErrorKind::InvalidSchema);
    if (*last_ipv4 > 0xFFFFFFFFll) return fail(PersistenceErrorKind::InvalidStoredAccount);
    const auto v = static_cast<std::uint32_t>(*last_ipv4);
    parts.ipv4 = std::to_string(v & 0xff) + "." + std::to_string(v >> 8 & 0xff) + "." + std::to_string(v >> 16 & 0xff) +
                 "." + std::to_string(v >> 24);
  }
  if (last_ipv6 && !support::trim_white_space(*last_ipv6).empty()) parts.ipv6 = *last_ipv6;
  return parts;
}

std::optional<std::string> format_last_address(const LastAddressParts& parts) {
  if (parts.ipv4 && parts.ipv6) return *parts.ipv4 + " / " + *parts.ipv6;
  if (parts.ipv4) return parts.ipv4;
  return parts.ipv6;
}

std::optional<std::string> format_last_visit(std::uint64_t seconds) {
  if (seconds == 0 || seconds > kLastVisitMax) return std::nullopt;
  auto text = unix_seconds_to_utc_text(static_cast<std::int64_t>(seconds));
  if (!text) return std::nullopt;
  return std::move(*text);
}

RegisteredUserPage build_registered_user_page(std::vector<RegisteredUserItem> items, std::int64_t revision,
                                              std::int64_t total) {
  return RegisteredUserPage{std::move(items), "users:" + std::to_string(revision), total};
}

}  // namespace brellix::persistence
