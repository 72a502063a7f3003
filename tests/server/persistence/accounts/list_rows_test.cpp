// Page items of registered users and bans: checks, cursors, address and
// visit texts, and the no-password flag.
#include "persistence/accounts/list_rows.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/credential_encoding.h"
#include "support/crypto.h"

namespace brellix::persistence {
namespace {

AdminUserListRow good_row() {
  AdminUserListRow row;
  row.username_key = "alice";
  row.id_hex = "42000000000000000000000000000001";
  row.id = testing::blob_of(testing::account_id(1));
  row.username = "Alice";
  row.level = 2;
  row.balance = 7;
  row.last_seen = 1;
  row.downloads = 3;
  row.uploads = 4;
  row.state_bits = 9;
  row.credential_encoding = "raw";
  return row;
}

TEST(ListRows, ItemFromAGoodRow) {
  UserRowContext context;
  context.encoded_empty_password = slavanap_encode_password("");
  auto item = registered_user_item_from_row(good_row(), context);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id_text, "42000000-0000-0000-0000-000000000001");
  EXPECT_EQ(item->cursor, std::string("alice\0"
                                      "42000000000000000000000000000001",
                                      38));
  EXPECT_EQ(item->last_visit, "1970-01-01T00:00:01Z");
  EXPECT_TRUE(item->muzzled);
  EXPECT_FALSE(item->password_unset);
  EXPECT_EQ(item->point_balance, 7);

  context.key_order = false;
  context.offset = 40;
  context.row_index = 2;
  EXPECT_EQ(registered_user_item_from_row(good_row(), context)->cursor, "43");
  auto split = split_page_cursor(item->cursor);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->key, "alice");
  EXPECT_EQ(split->id_text, "42000000000000000000000000000001");
  EXPECT_EQ(split_page_cursor("no-nul").error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(split_page_cursor(std::nullopt)->key, "");
}

TEST(ListRows, BadRowsFailThePage) {
  struct Case {
    void (*edit)(AdminUserListRow&);
    PersistenceErrorKind error;
  };
  const Case cases[] = {
      {[](AdminUserListRow& r) { r.balance.reset(); }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.id.pop_back(); }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.state_bits = -1; }, PersistenceErrorKind::InvalidSchema},
      {[](AdminUserListRow& r) { r.level = 6; }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.last_ipv4 = -1; }, PersistenceErrorKind::InvalidSchema},
      {[](AdminUserListRow& r) { r.last_ipv4 = 0x100000000; }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.last_seen.reset(); }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.uploads.reset(); }, PersistenceErrorKind::InvalidStoredAccount},
      {[](AdminUserListRow& r) { r.downloads = -2; }, PersistenceErrorKind::InvalidSchema},
  };
  for (const auto& c : cases) {
    auto row = good_row();
    c.edit(row);
    auto item = registered_user_item_from_row(row, UserRowContext{});
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind, c.error);
  }
}

TEST(ListRows, AddressTexts) {
  EXPECT_EQ(format_last_address(*last_address_parts(0, "  ")), std::nullopt);
  EXPECT_EQ(format_last_address(*last_address_parts(16777343, std::nullopt)), "127.0.0.1");
  EXPECT_EQ(format_last_address(*last_address_parts(16777343, "::1")), "127.0.0.1 / ::1");
  EXPECT_EQ(format_last_address(*last_address_parts(std::nullopt, "::1")), "::1");
  EXPECT_EQ(format_last_visit(0), std::nullopt);
  EXPECT_EQ(format_last_visit(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_last_visit(253402300800), std::nullopt);
}

using ListRowsCipher = testing::AccountDatabaseTest;

TEST_F(ListRowsCipher, PasswordUnsetNeedsTheCipher) {
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  UserRowContext context;
  context.encoded_empty_password = slavanap_encode_password("");
  context.cipher = &*cipher;
  auto row = good_row();
  row.credential_encoding = "slavanap_encoded";
  const auto empty = slavanap_encode_password("");
  row.password_ciphertext = *encrypt_with_application_secret(*cipher, support::as_bytes(empty));
  EXPECT_TRUE(rows_need_cipher({row}));
  EXPECT_TRUE(registered_user_item_from_row(row, context)->password_unset);
  const auto other = slavanap_encode_password("x");
  row.password_ciphertext = *encrypt_with_application_secret(*cipher, support::as_bytes(other));
  EXPECT_FALSE(registered_user_item_from_row(row, context)->password_unset);
  row.password_ciphertext = Blob(11, 0);
  EXPECT_EQ(registered_user_item_from_row(row, context).error().kind, PersistenceErrorKind::InvalidCiphertext);
  // A raw page needs no cipher and never reports a missing password.
  row.credential_encoding = "raw";
  EXPECT_FALSE(rows_need_cipher({row}));
  EXPECT_FALSE(registered_user_item_from_row(row, context)->password_unset);
}

TEST(ListRows, BanItems) {
  AdminBanListRow row;
  row.id = testing::blob_of(testing::account_id(3));
  auto item = ban_item_from_row(row);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id_text, "42000000-0000-0000-0000-000000000003");
  row.id.resize(15);
  EXPECT_EQ(ban_item_from_row(row).error().kind, PersistenceErrorKind::InvalidSchema);
}

}  // namespace
}  // namespace brellix::persistence
