// The guild wire format: the 34 guild messages (types 9000 to 9081) as typed
// values, their strict decoder and validating encoder, the transfer-answer
// record and relay bodies they carry, the GUILD1 handshake transcript with
// its HMAC-SHA-256 proof, the capability lists and the tie-break order of two
// sessions with one peer.
// Pure functions and plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/command/guild_query.h"
#include "features/peering/guild_relay.h"
#include "protocol/frame.h"

namespace brellix::guild::wire {

using features::BrowseRecord;
using features::SearchRecord;
using features::RelayBody;

inline constexpr std::size_t kGuildMaxPayload = 65'535;

// The reason code of a 9006. Codes 1 to 14 are named; any other value is
// carried as it is (and written back unchanged).
enum class GuildCloseReason : std::uint8_t {
  NormalClose = 1,
  ProtocolViolation = 2,
  VersionMismatch = 3,
  NotRegistered = 4,
  AuthenticationFailed = 5,
  DuplicateConnection = 6,
  PeerDisabled = 7,
  NoResponse = 8,
  ResourceLimit = 9,
  RegisteredAsLink = 10,
  Restart = 11,
  HostNameMismatch = 12,
  SameLinkCluster = 13,
  ClusterIneligible = 14,
};
constexpr std::uint8_t close_code(GuildCloseReason reason) { return static_cast<std::uint8_t>(reason); }

struct TransferAnswerRecord {
  std::string nick;
  std::string filename;
  std::string checksum;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const TransferAnswerRecord&, const TransferAnswerRecord&) = default;
};

struct InitiatorHello {  // 9000
  std::uint16_t min_version = 1;
  std::uint16_t max_version = 1;
  std::string server;
  std::string nonce;
  std::string capabilities;
  std::string abbreviation;
  friend bool operator==(const InitiatorHello&, const InitiatorHello&) = default;
};
struct AcceptorHello {  // 9001
  std::uint16_t version = 1;
  std::string server;
  std::string nonce;
  std::string capabilities;
  std::string abbreviation;
  friend bool operator==(const AcceptorHello&, const AcceptorHello&) = default;
};
struct ProofText {
  std::string proof;
  friend bool operator==(const ProofText&, const ProofText&) = default;
};
struct InitiatorProof : ProofText {};  // 9002
struct AcceptorProof : ProofText {};   // 9003
struct CookieText {
  std::string cookie;
  friend bool operator==(const CookieText&, const CookieText&) = default;
};
struct Ping : CookieText {};  // 9004
struct Pong : CookieText {};  // 9005
struct Close {                // 9006
  GuildCloseReason reason = GuildCloseReason::NormalClose;
  std::string description;
  friend bool operator==(const Close&, const Close&) = default;
};
struct PeerError {  // 9007
  std::uint16_t target_type = 0;
  std::uint8_t code = 0;
  std::string description;
  friend bool operator==(const PeerError&, const PeerError&) = default;
};
struct ClusterMembers {  // 9008
  std::string server;
  std::vector<std::string> members;
  friend bool operator==(const ClusterMembers&, const ClusterMembers&) = default;
};
struct UserOnline {  // 9010
  std::string server;
  std::string nick;
  std::int64_t login_time = 0;
  std::uint8_t level = 1;
  std::uint32_t shared = 0;
  std::uint8_t speed = 0;
  std::string client;
  std::uint32_t hidden = 0;
  friend bool operator==(const UserOnline&, const UserOnline&) = default;
};
struct UserOffline {  // 9011
  std::string server;
  std::string nick;
  friend bool operator==(const UserOffline&, const UserOffline&) = default;
};
struct UserSyncCount {  // 9012
  std::string server;
  std::uint32_t count = 0;
  friend bool operator==(const UserSyncCount&, const UserSyncCount&) = default;
};
struct ChannelMembership {
  std::string server;
  std::string channel;
  std::string nick;
  std::uint32_t shared = 0;
  std::uint8_t speed = 0;
  friend bool operator==(const ChannelMembership&, const ChannelMembership&) = default;
};
struct ChannelJoin : ChannelMembership {};  // 9020
struct ChannelPart : ChannelMembership {};  // 9021
struct ChannelSpeech {
  std::string server;
  std::string channel;
  std::string nick;
  std::string text;
  friend bool operator==(const ChannelSpeech&, const ChannelSpeech&) = default;
};
struct ChannelText : ChannelSpeech {};   // 9022
struct ChannelEmote : ChannelSpeech {};  // 9023
struct ChannelTopic {                    // 9024
  std::string server;
  std::string channel;
  std::string topic;
  friend bool operator==(const ChannelTopic&, const ChannelTopic&) = default;
};
struct PrivateMessage {  // 9030
  std::string server;
  std::string to;
  std::string from;
  std::string text;
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};
struct PrivateMessageFailure {  // 9031
  std::string server;
  std::string to;
  std::string from;
  std::uint8_t code = 0;
  friend bool operator==(const PrivateMessageFailure&, const PrivateMessageFailure&) = default;
};
struct BrowseRequest {  // 9040
  std::string server;
  std::uint32_t request_id = 0;
  std::string target;
  std::uint32_t max_count = 0;
  std::string requester;
  friend bool operator==(const BrowseRequest&, const BrowseRequest&) = default;
};
struct BrowseResult {  // 9041
  std::string server;
  std::uint32_t request_id = 0;
  BrowseRecord entry;
  friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};
struct BrowseEnd {  // 9042
  std::string server;
  std::uint32_t request_id = 0;
  std::uint8_t code = 0;
  std::string nick;
  std::uint32_t count = 0;
  friend bool operator==(const BrowseEnd&, const BrowseEnd&) = default;
};
struct RequestEnd {  // 9043
  std::string server;
  std::uint32_t request_id = 0;
  friend bool operator==(const RequestEnd&, const RequestEnd&) = default;
};
struct SearchRequest {  // 9050
  std::string server;
  std::uint32_t request_id = 0;
  std::string requester;
  std::uint32_t max_count = 0;
  std::string query;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};
struct SearchResult {  // 9051
  std::string server;
  std::uint32_t request_id = 0;
  SearchRecord result;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
struct SearchEnd {  // 9052
  std::string server;
  std::uint32_t request_id = 0;
  std::uint8_t code = 0;
  std::uint32_t count = 0;
  friend bool operator==(const SearchEnd&, const SearchEnd&) = default;
};
struct TransferNotice {
  std::string server;
  std::string to;
  std::string from;
  std::string filename;
  friend bool operator==(const TransferNotice&, const TransferNotice&) = default;
};
struct TransferRequest : TransferNotice {};  // 9060
struct PushRequest : TransferNotice {};      // 9062
struct TransferRefused : TransferNotice {};  // 9063
struct TransferReply {
  std::string server;
  std::string nick;
  TransferAnswerRecord answer;
  friend bool operator==(const TransferReply&, const TransferReply&) = default;
};
struct TransferAnswer : TransferReply {};  // 9061
struct PushAnswer : TransferReply {};      // 9064
struct TransferFailure {                   // 9065
  std::string server;
  std::string to;
  std::uint8_t code = 0;
  std::string from;
  std::string filename;
  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};
struct UserRelay {  // 9080
  std::string server;
  std::uint16_t relayed_type = 0;
  std::string to;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  std::string body;
  friend bool operator==(const UserRelay&, const UserRelay&) = default;
};
struct UserRelayFailure {  // 9081
  std::string server;
  std::uint16_t relayed_type = 0;
  std::string to;
  std::string from;
  std::uint8_t code = 0;
  friend bool operator==(const UserRelayFailure&, const UserRelayFailure&) = default;
};

// The variant index is the message's place in the catalogue.
using GuildMessage =
    std::variant<InitiatorHello, AcceptorHello, InitiatorProof, AcceptorProof, Ping, Pong, Close, PeerError,
                 ClusterMembers, UserOnline, UserOffline, UserSyncCount, ChannelJoin, ChannelPart, ChannelText,
                 ChannelEmote, ChannelTopic, PrivateMessage, PrivateMessageFailure, BrowseRequest, BrowseResult,
                 BrowseEnd, RequestEnd, SearchRequest, SearchResult, SearchEnd, TransferRequest, TransferAnswer,
                 PushRequest, TransferRefused, PushAnswer, TransferFailure, UserRelay, UserRelayFailure>;

// The wire type of a message.
std::uint16_t guild_message_type(const GuildMessage& message);
// Whether a type is one of the 34 catalogue types.
bool is_catalogue_type(std::uint16_t type);

// Field predicates shared with other modules.
bool is_valid_server_name(std::string_view text);
bool is_valid_guild_token(std::string_view text);
bool is_valid_abbreviation(std::string_view text);  // "-" gives false
std::optional<std::uint8_t> parse_user_level(std::string_view name);
std::string_view user_level_name(std::uint8_t level);

// The decoder's answer.
struct NotGuild {
  std::uint16_t type = 0;
};
struct UnknownGuildType {
  std::uint16_t type = 0;
};
struct Malformed {
  std::uint16_t type = 0;
};
using GuildParse = std::variant<NotGuild, UnknownGuildType, Malformed, GuildMessage>;

GuildParse parse_guild_message(std::uint16_t type, std::string_view payload);
// The reading itself; the payload is already known to be UTF-8.
std::optional<GuildMessage> decode_guild_message(std::uint16_t type, std::string_view payload);

// The encoder's refusal: the first bad field's name ("srv", "nick", ...), or
// the payload's length when it is over the limit.
struct GuildEncodeError {
  enum class Kind : std::uint8_t { InvalidField, PayloadOverLimit } kind = Kind::InvalidField;
  std::string_view field;
  std::size_t length = 0;
  friend bool operator==(const GuildEncodeError&, const GuildEncodeError&) = default;
};
std::expected<protocol::Message, GuildEncodeError> encode_guild_message(const GuildMessage& message,
                                                                        std::size_t max_payload);
// Encoded and framed under the 65,535-byte limit; none when refused.
std::optional<protocol::SharedBytes> encode_guild_frame(const GuildMessage& message);

// Records.
std::optional<TransferAnswerRecord> parse_transfer_answer(std::string_view text);
std::string format_transfer_answer(const TransferAnswerRecord& record);
// Relay kinds 0 to 6 stand for 430, 619, 626, 640, 641, 751 and 752.
std::optional<std::uint8_t> relay_kind_of_type(std::uint16_t relayed_type);
std::optional<RelayBody> parse_relay_body(std::uint8_t kind, std::string_view text);

// True when the session (b_key, b_number) wins over the live one
// (a_key, a_number): the smaller lower-cased key wins, equal keys go to the
// larger number.
bool tiebreak_before(std::string_view a_key, std::uint64_t a_number, std::string_view b_key, std::uint64_t b_number);

// Handshake transcript and proof.
enum class HandshakeRole : std::uint8_t { Initiator, Acceptor };
struct HandshakeTranscript {
  std::string initiator_server;
  std::string acceptor_server;
  std::string initiator_nonce;
  std::string acceptor_nonce;
  std::uint16_t version = 1;
  std::string initiator_capabilities;
  std::string acceptor_capabilities;
  std::string initiator_abbreviation;
  std::string acceptor_abbreviation;
};
std::string handshake_transcript_text(const HandshakeTranscript& transcript, HandshakeRole role);
// 64 lower-case hex digits of HMAC-SHA-256 over the transcript text.
std::string guild_handshake_proof(const HandshakeTranscript& transcript, HandshakeRole role,
                                  std::string_view key);
// Time depends only on the lengths.
bool proofs_equal(std::string_view a, std::string_view b);

// Capabilities: chat 0, im 1, browse 2, search 3, xfer 4.
inline constexpr std::string_view kAllCapabilities = "chat,im,browse,search,xfer";
std::string format_capabilities(const std::vector<std::uint8_t>& codes);
std::vector<std::uint8_t> common_capabilities(std::string_view first, std::string_view second);

}  // namespace brellix::guild::wire
