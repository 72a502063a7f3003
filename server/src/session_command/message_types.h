// Message-type classes that the client dispatch (and the executor) decide
// on, and the per-session record of message types already reported as
// unknown. Pure functions; an `UnknownTypeSet` belongs to one session task.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>

namespace brellix::session_command {

// The share messages: 100 (share a file), 102 (withdraw a file), 110
// (withdraw all files), 200 (search), 211 (browse), 870 (share a directory),
// 10300 (share a file, generic form).
bool is_share_session_type(std::uint16_t message_type);
// The share-list changes: 100, 102, 110, 870, 10300; false without a frame.
bool is_share_list_frame(std::optional<std::uint16_t> message_type);
// 14, 15, 300, 431, 624, 702, 920, 931, 932, 19999.
bool is_ignored_client_type(std::uint16_t message_type);
// 9200 to 9389: the client extension's capability range.
bool is_capability_range_type(std::uint16_t message_type);
// Server-link types a client must never send: 8000 to 8034.
bool is_server_link_type(std::uint16_t message_type);

// One bit per message type, all clear at the start. The 8,192 bytes of bits
// are taken when the first type is set, so a session that never sets one
// holds a pointer only.
class MessageTypeBits {
 public:
  bool test(std::uint16_t message_type) const { return bits_ && bits_->test(message_type); }
  void set(std::uint16_t message_type) {
    if (!bits_) bits_ = std::make_unique<std::bitset<65536>>();
    bits_->set(message_type);
  }

 private:
  std::unique_ptr<std::bitset<65536>> bits_;
};

using UnknownTypeSet = MessageTypeBits;

// Sets the type's bit; true when it was clear (report the type now).
bool note_unknown_frame_type(UnknownTypeSet& seen, std::uint16_t message_type);

}  // namespace brellix::session_command
