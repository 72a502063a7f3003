#include "shares/share_name_counts.h"

namespace brellix::shares {
namespace {

std::size_t bucket_of(char32_t first, char32_t second, char32_t third) {
  const std::uint64_t key = (static_cast<std::uint64_t>(fold_trigram_letter(first)) << 42) |
                            (static_cast<std::uint64_t>(fold_trigram_letter(second)) << 21) |
                            static_cast<std::uint64_t>(fold_trigram_letter(third));
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 48) & (ShareNameCounts::kBuckets - 1);
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  bool valid = length != 0 && i + length <= text.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) valid = false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (!valid) {
    ++i;
    return 0x110000 + b;
  }
  i += length;
  return cp;
}

char32_t fold_trigram_letter(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 0x20;
  return cp;
}

ShareNameCounts::~ShareNameCounts() { delete[] counts_.load(std::memory_order_acquire); }

void ShareNameCounts::add(std::string_view name) { change(name, true); }

void ShareNameCounts::remove(std::string_view name) { change(name, false); }

void ShareNameCounts::change(std::string_view name, bool adding) {
  std::atomic<std::uint32_t>* counts = counts_.load(std::memory_order_acquire);
  if (counts == nullptr) {
    // Nothing was added yet, so there is nothing to take away.
    if (!adding) return;
    counts = new std::atomic<std::uint32_t>[kBuckets]();
    counts_.store(counts, std::memory_order_release);
  }
  for_each_code_point_triple(name, [&](char32_t first, char32_t second, char32_t third) {
    auto& count = counts[bucket_of(first, second, third)];
    // Only the writer changes counts: a plain read-modify-write suffices.
    const std::uint32_t now = count.load(std::memory_order_relaxed);
    if (adding) {
      if (now != UINT32_MAX) count.store(now + 1, std::memory_order_relaxed);
    } else if (now != 0) {
      count.store(now - 1, std::memory_order_relaxed);
    }
  });
}

std::uint32_t ShareNameCounts::estimate(char32_t first, char32_t second, char32_t third) const {
  const std::atomic<std::uint32_t>* counts = counts_.load(std::memory_order_acquire);
  if (counts == nullptr) return 0;
  return counts[bucket_of(first, second, third)].load(std::memory_order_relaxed);
}

}  // namespace brellix::shares
