// A select source over a buffered reader that takes without a copy, as the
// session's input branch does: a read of at most `want` bytes is armed, and
// a take views up to that many retained bytes in the reader (valid until the
// reader is next armed), else the stream's error.
// Owned by the one task that waits on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runtime/buffered_reader.h"

namespace brellix::testing {

class TakeSource {
 public:
  TakeSource(runtime::BufferedReader& reader, std::size_t want) : reader_(&reader), arm_(reader, want), want_(want) {}
  std::optional<runtime::TakenBytes> try_take() { return reader_->take(want_); }
  void arm(const runtime::Waker& waker) { arm_.arm(waker); }
  void disarm() { arm_.disarm(); }

 private:
  runtime::BufferedReader* reader_;
  runtime::BufferedReader::Arm arm_;
  std::size_t want_;
};

// The bytes of a take as text.
inline std::string text_of(const runtime::TakenBytes& taken) {
  return std::string(reinterpret_cast<const char*>(taken.bytes.data()), taken.bytes.size());
}

}  // namespace brellix::testing
