// A short immutable text in 16 bytes (a string takes 32): a text of up to 15
// bytes is kept in place, a longer one in a block of its own, as a string's
// would be. Reads as the text. The published summaries keep their user keys,
// nicks and client texts in it, and the terminals' identities their nicks
// and client texts: every terminal online keeps five.
// A plain value: copies hold texts of their own; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::registry {

class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view text) { assign(text); }    // NOLINT: reads as the text it holds
  CompactText(const std::string& text) { assign(text); }  // NOLINT: as above
  CompactText(const char* text) { assign(text); }         // NOLINT: as above
  CompactText(const CompactText& other) { assign(other.view()); }
  CompactText(CompactText&& other) noexcept { take(other); }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) {
      release();
      assign(other.view());
    }
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~CompactText() { release(); }

  std::string_view view() const {
    if (bytes_[kTagByte] == kOnHeap) return {heap_.data, heap_.size};
    return {bytes_, static_cast<std::size_t>(bytes_[kTagByte])};
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  int compare(std::string_view other) const { return view().compare(other); }
  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const CompactText& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const CompactText& a, const CompactText& b) { return a.view() == b.view(); }

 private:
  // The last byte is the length of a text kept in place, or kOnHeap.
  static constexpr std::size_t kInlineBytes = 15;
  static constexpr std::size_t kTagByte = kInlineBytes;
  static constexpr char kOnHeap = 127;
  void assign(std::string_view text) {
    if (text.size() <= kInlineBytes) {
      std::copy(text.begin(), text.end(), bytes_);
      bytes_[kTagByte] = static_cast<char>(text.size());
    } else {
      heap_.data = new char[text.size()];
      std::copy(text.begin(), text.end(), heap_.data);
      heap_.size = static_cast<std::uint32_t>(text.size());
      bytes_[kTagByte] = kOnHeap;
    }
  }
  // Takes `other`'s text, leaving it empty; this one holds none.
  void take(CompactText& other) noexcept {
    std::copy(std::begin(other.bytes_), std::end(other.bytes_), bytes_);
    other.bytes_[kTagByte] = 0;
  }
  void release() {
    if (bytes_[kTagByte] == kOnHeap) delete[] heap_.data;
    bytes_[kTagByte] = 0;
  }

  struct Heap {
    char* data;
    std::uint32_t size;
  };
  union {
    char bytes_[kTagByte + 1] = {};
    Heap heap_;
  };
};
static_assert(sizeof(CompactText) == 16);

}  // namespace brellix::registry
