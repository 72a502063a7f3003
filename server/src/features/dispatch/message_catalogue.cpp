#include "features/command/message_catalogue.h"

#include <array>
#include <cstddef>
#include <span>

#include "features/accounts/accounts_messages.h"
#include "features/channels/channels_messages.h"
#include "features/command/user_commands.h"
#include "features/login/login_messages.h"
#include "features/messaging/messaging_messages.h"
#include "features/moderation/moderation_messages.h"
#include "features/server_admin/server_admin_messages.h"
#include "features/sharing/sharing_messages.h"
#include "features/transfer/transfer_messages.h"
#include "features/whois/whois_messages.h"

namespace brellix::features {

namespace {

using K = session_command::SessionCommandKind;
using M = MalformedRule;
using session_command::ParsedMessage;

// Every feature's rows.
constexpr std::span<const CatalogueRow> kFeatureRows[] = {
    features::catalogue::kLoginMessages,     features::catalogue::kAccountsMessages,
    features::catalogue::kWhoisMessages,     features::catalogue::kMessagingMessages,
    features::catalogue::kChannelsMessages,  features::catalogue::kModerationMessages,
    features::catalogue::kSharingMessages,   features::catalogue::kTransferMessages,
    features::catalogue::kServerAdminMessages,
};

constexpr std::size_t row_count() {
  std::size_t count = 0;
  for (auto rows : kFeatureRows) count += rows.size();
  return count;
}

// The features' rows one after another, built at compile time.
constexpr std::array<CatalogueRow, row_count()> join_rows() {
  std::array<CatalogueRow, row_count()> joined{};
  std::size_t at = 0;
  for (auto rows : kFeatureRows) {
    for (const auto& row : rows) joined[at++] = row;
  }
  return joined;
}
constexpr auto kRows = join_rows();

constexpr std::uint16_t highest_type() {
  std::uint16_t highest = 0;
  for (const auto& row : kRows) highest = row.type > highest ? row.type : highest;
  return highest;
}
constexpr std::size_t kIndexSize = std::size_t{highest_type()} + 1;
static_assert(std::size(kRows) < 255, "a row number must fit the index's byte");

// By message type: the row's number plus one, 0 for a type not catalogued.
// Built at compile time; 0 where two rows name one type, which the check
// below turns into a build failure.
constexpr std::array<std::uint8_t, kIndexSize> make_index() {
  std::array<std::uint8_t, kIndexSize> index{};
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    auto& slot = index[kRows[i].type];
    slot = slot == 0 ? static_cast<std::uint8_t>(i + 1) : 0;
  }
  return index;
}
constexpr auto kIndex = make_index();

constexpr bool every_row_indexed() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kIndex[kRows[i].type] != i + 1) return false;
  }
  return true;
}
static_assert(every_row_indexed(), "a message type stands in the catalogue at most once");

}  // namespace

const CatalogueRow* catalogue_row(std::uint16_t message_type) {
  if (message_type >= kIndexSize) return nullptr;
  const std::uint8_t row = kIndex[message_type];
  return row == 0 ? nullptr : &kRows[row - 1];
}

CommandHandler handler_of(const CatalogueRow& row, session_command::SessionCommandKind kind) {
  if (kind != K::RefusedPayload) return row.handler;
  return row.refused ? row.refused : &run_invalid_arguments;
}

std::expected<CataloguedRead, Unread> read_catalogued(const CatalogueEntry& entry, const protocol::Message& message,
                                                      protocol::Encoding encoding) {
  CataloguedRead read{K::ClientMessage, std::nullopt};
  if (!entry.parse) {
    if (entry.malformed == M::Refusal && message.payload.empty()) read.kind = K::RefusedPayload;
    return read;
  }
  read.parsed = entry.parse(message, encoding);
  if (read.parsed) return read;
  switch (entry.malformed) {
    case M::Drop: return std::unexpected(Unread::Dropped);
    case M::UnknownType: return std::unexpected(Unread::UnknownType);
    case M::Refusal: read.kind = K::RefusedPayload; break;
    case M::Unparsed: break;
  }
  return read;
}

std::optional<ParsedMessage> parse_catalogued_message(const protocol::Message& message, protocol::Encoding encoding) {
  const CatalogueRow* row = catalogue_row(message.message_type);
  if (!row || !row->entry.parse) return std::nullopt;
  return row->entry.parse(message, encoding);
}

}  // namespace brellix::features
