// Answers that a guild peer sends to a download request one of our users (or
// a user of a linked server) made of a guild user: presented to the
// downloader as the client protocol has them (204 accepted, 609 failed, 206
// unreachable, 609 and an explanatory 404 refused), on the terminal that
// asked, else on every terminal of the downloader, else along the
// downloader's own link route.
#pragma once

#include <cstdint>
#include <string>

#include "brokering/brokering_context.h"
#include "brokering/p2p_transfer.h"

namespace brellix::brokering {

enum class GuildAnswerKind : std::uint8_t { AnswerAccepted = 0, AnswerFailed = 1, AnswerUnreachable = 2, AnswerRefused = 3 };

struct GuildTransferAnswer {
  std::string downloader;
  std::string uploader;
  std::string uploader_for_links;  // the uploader's name as linked servers see it
  std::string file_name;
  GuildAnswerKind kind = GuildAnswerKind::AnswerFailed;
  // AnswerAccepted.
  std::string hash;
  std::uint32_t address = 0;
  std::uint16_t data_port = 0;
  std::uint8_t link_speed = 0;
  // AnswerRefused.
  std::uint8_t reason = 0;
};

// Failures are event lines; nothing is answered to the peer.
runtime::Awaitable<void> deliver_guild_transfer_answer(BrokeringContext context, const TransferGates& gates,
                                                       GuildTransferAnswer answer);

}  // namespace brellix::brokering
