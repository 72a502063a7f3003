// The block that holds one client session's parts in one allocation: made
// by the session runner, reached by the context and its direct writer.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "registry/terminal_egress.h"
#include "runtime/buffered_reader.h"
#include "runtime/wake_wait.h"
#include "session/context.h"
#include "session/direct_writer.h"

namespace brellix::session {

// One session's parts that live exactly as long as it, in one allocation
// with one count: the context, its reader's state, the wake signal its quiet
// park waits on, the room of its direct writer, and its terminal's shared
// state (queue, close signal, budget). The context is made and ended in its
// room by hand (build_session_context, its destroying delete), the direct
// writer by the engine; the rest go with the block, which the context's
// reader and terminal ends hold, and whoever else holds a handle into them
// (a read in flight, a producer's egress, a close signal's sender, a wake).
// The parts that other threads write (the signal, the direct writer, the
// terminal's state) come after the context's fields, together.
// Every part is kept in a room of bytes, so that the block is of standard
// layout and the context, first, finds the block at its own address.
// Thread-safety: each part keeps the rules of its own; the block's count is
// its shared pointers'.
class SessionBlock {
 public:
  explicit SessionBlock(registry::OutboundLimits limits) {
    std::construct_at(reinterpret_cast<registry::TerminalBlock*>(terminal_), limits);
    std::construct_at(reinterpret_cast<runtime::WakeSignal::Part*>(signal_));
  }
  SessionBlock(const SessionBlock&) = delete;
  SessionBlock& operator=(const SessionBlock&) = delete;
  ~SessionBlock() {
    std::destroy_at(&signal());
    std::destroy_at(&terminal());
  }

  static SessionBlock& of(ClientSessionContext& context) {
    static_assert(std::is_standard_layout_v<SessionBlock> && offsetof(SessionBlock, context_) == 0);
    return *std::launder(reinterpret_cast<SessionBlock*>(&context));
  }
  static SessionBlock& of(const DirectWriter& writer) {
    auto* room = const_cast<std::byte*>(reinterpret_cast<const std::byte*>(&writer));
    return *std::launder(reinterpret_cast<SessionBlock*>(room - offsetof(SessionBlock, direct_)));
  }

  ClientSessionContext& context() { return *std::launder(reinterpret_cast<ClientSessionContext*>(context_)); }

  void* context_room() { return context_; }
  runtime::BufferedReader::StateRoom& reader() { return reader_; }
  runtime::WakeSignal::Part& signal() {
    return *std::launder(reinterpret_cast<runtime::WakeSignal::Part*>(signal_));
  }
  void* direct_room() { return direct_; }
  registry::TerminalBlock& terminal() { return *std::launder(reinterpret_cast<registry::TerminalBlock*>(terminal_)); }

 private:
  alignas(ClientSessionContext) std::byte context_[sizeof(ClientSessionContext)];
  runtime::BufferedReader::StateRoom reader_;
  alignas(runtime::WakeSignal::Part) std::byte signal_[sizeof(runtime::WakeSignal::Part)];
  alignas(DirectWriter) std::byte direct_[sizeof(DirectWriter)];
  alignas(registry::TerminalBlock) std::byte terminal_[sizeof(registry::TerminalBlock)];
};
// Every session keeps one for as long as it lives: with the shared count
// and the allocator's word, the block stays within 896 bytes, where the
// context's, the reader's, the terminal's, the signal's and the writer's
// blocks took 1,088.
static_assert(sizeof(SessionBlock) + 3 * sizeof(void*) <= 896, "the session block outgrew its block class");

}  // namespace brellix::session
