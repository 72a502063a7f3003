// Answers that a guild peer sends to a download request one of our users (or
// a user of a linked server) made of a guild user: presented to the
// downloader as the client protocol has them (204 accepted, 609 failed, 206
// unreachable, 609 and an explanatory 404 refused), on the terminal that
// asked, else on every terminal of the downloader, else along the
// downloader's own link route.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "features/command/brokering_context.h"
#include "features/transfer/p2p_transfer.h"
#include "features/transfer/request_rate.h"

namespace brellix::features {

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

// A guild user's download request for a file of one of our users (or of a
// user of a linked server).
struct GuildTransferRequest {
  std::string target;  // the uploader
  std::string file_name;
  std::optional<std::string> requester_for_clients;
  std::optional<std::string> requester_for_links;
  struct Firewall {
    std::uint32_t address = 0;
    std::uint16_t data_port = 0;
    std::uint8_t link_speed = 0;
    std::string hash;
  };
  std::optional<Firewall> firewall;  // present: a firewalled download
  std::uint8_t link_speed = 0;
  std::string peer;  // the guild peer server, for the request-rate limit
};

// 0 delivered or forwarded; 1 not delivered (no reason for the peer);
// 2 refused with `reason` (2 ignored, 3 consent, 7 unrepresentable,
// 11 no presented name, 15 rate limit, 16 both firewalled).
struct GuildRequestResult {
  std::uint8_t status = 1;
  std::uint8_t reason = 0;
  friend bool operator==(const GuildRequestResult&, const GuildRequestResult&) = default;
};

// The requester's rate is the gates' guild request-rate limit.
runtime::Awaitable<GuildRequestResult> deliver_guild_transfer_request(BrokeringContext context,
                                                                      TransferGates gates,
                                                                      GuildTransferRequest request);

// A peer's request as the peer is answered: refused with 3 while the
// brokering context or the gates are not attached, else as delivered.
runtime::Awaitable<GuildRequestResult> answer_guild_transfer_request(std::shared_ptr<const BrokeringContext> context,
                                                                     std::shared_ptr<const TransferGates> gates,
                                                                     GuildTransferRequest request);

// Failures are event lines; nothing is answered to the peer.
runtime::Awaitable<void> deliver_guild_transfer_answer(BrokeringContext context, TransferGates gates,
                                                       GuildTransferAnswer answer);

}  // namespace brellix::features
