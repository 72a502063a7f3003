// Administrative list rows: the checks every row of a registered-user or ban
// page must pass and its conversion into a page item (identifier text,
// continuation cursor, last address and last visit texts, the no-password
// flag). One bad row fails the whole page; nothing is skipped or repaired.
// Pure apart from the cipher the caller obtains; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/accounts/application_secret.h"
#include "persistence/main_database.h"
#include "persistence/row_readers.h"

namespace brellix::persistence {

struct RegisteredUserItem {
  std::string id_text;
  std::string cursor;
  std::string username;
  std::int64_t level = 0;
  std::int64_t point_balance = 0;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t state_bits = 0;
  std::optional<std::string> last_address;
  std::optional<std::string> last_visit;
  std::optional<double> online_rate;
  bool is_friend = false;
  bool muzzled = false;
  bool password_unset = false;
  bool operator==(const RegisteredUserItem&) const = default;
};

struct RegisteredUserPage {
  std::vector<RegisteredUserItem> items;
  std::string revision;  // "users:N"
  std::int64_t total = 0;
};

// What a page's rows share: the encoded empty password (computed once), the
// cipher when a row needs one, the order and the page offset.
struct UserRowContext {
  std::string encoded_empty_password;
  const ApplicationCipher* cipher = nullptr;
  bool key_order = true;
  std::int64_t offset = 0;
  std::int64_t row_index = 0;  // the row's index on the page, from 0
};

// Whether any row needs the cipher: an encoded account with a stored
// ciphertext.
bool rows_need_cipher(const std::vector<AdminUserListRow>& rows);

PersistenceResult<RegisteredUserItem> registered_user_item_from_row(const AdminUserListRow& row,
                                                                    const UserRowContext& context);

struct BanListItem {
  AdminBanListRow row;
  std::string id_text;
};
// InvalidSchema for an identifier of other than 16 bytes.
PersistenceResult<BanListItem> ban_item_from_row(AdminBanListRow row);

struct PageCursor {
  std::string key;
  std::string id_text;
};
// Cut at the first NUL; no cursor gives two empty texts. InvalidSchema
// without a NUL.
PersistenceResult<PageCursor> split_page_cursor(std::optional<std::string_view> cursor);

struct LastAddressParts {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};
// IPv4 stored with its first octet in the lowest byte; 0 is none.
PersistenceResult<LastAddressParts> last_address_parts(std::optional<std::int64_t> last_ipv4,
                                                       const std::optional<std::string>& last_ipv6);
std::optional<std::string> format_last_address(const LastAddressParts& parts);

// YYYY-MM-DDTHH:MM:SSZ; none for 0 and after 9999-12-31T23:59:59Z.
std::optional<std::string> format_last_visit(std::uint64_t seconds);

RegisteredUserPage build_registered_user_page(std::vector<RegisteredUserItem> items, std::int64_t revision,
                                              std::int64_t total);

}  // namespace brellix::persistence
