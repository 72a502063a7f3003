#include "support/password_hash.h"

#include "support/crypto.h"
#include "support/text_codec.h"

#include <argon2.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace brellix::support {
namespace {

struct Variant {
  std::string_view name;
  argon2_type type;
};
constexpr Variant kVariants[] = {
    {"argon2id", Argon2_id},
    {"argon2i", Argon2_i},
    {"argon2d", Argon2_d},
};

// Errors that mean the machine could not do the work, as opposed to a hash
// string or parameter set that can never work.
bool is_resource_failure(int code) {
  return code == ARGON2_MEMORY_ALLOCATION_ERROR || code == ARGON2_THREAD_FAIL;
}

// Work areas lent to libargon2. A hash at the default cost fills 19 MiB;
// mapping a fresh area and unmapping it again for every hash costs more in
// page faults than the hash itself, so areas are kept between hashes and lent
// to the next one. libargon2 wipes an area before it gives it back (its
// free_memory clears the blocks ahead of the free callback), so a kept area
// holds nothing derived from a password between hashes.
//
// At most kKeptAreas areas are kept (the login password gate runs at most
// four checks at once), each at most kLargestKeptArea bytes; a hash beyond
// either maps and unmaps its own. A kept area that no hash takes between two
// calls of `release_idle` is unmapped. Areas are mapped in whole huge pages
// and advised as such: fewer faults on first use and fewer TLB misses in the
// hash's random reads.
// Any thread; `mutex_` guards both lists and is held only to move an entry.
class WorkAreas {
 public:
  static constexpr std::size_t kKeptAreas = 4;
  static constexpr std::size_t kLargestKeptArea = std::size_t{64} << 20;

  ~WorkAreas() {
    for (const Area& area : kept_) unmap(area);
  }

  std::uint8_t* lend(std::size_t bytes) {
    Area area;
    {
      std::lock_guard lock(mutex_);
      auto fits = std::find_if(kept_.begin(), kept_.end(), [&](const Area& a) { return a.bytes >= bytes; });
      if (fits != kept_.end()) {
        area = *fits;
        kept_.erase(fits);
      }
    }
    if (area.data == nullptr) {
      area = map(bytes);
      if (area.data == nullptr) return nullptr;
    }
    area.idle = false;
    std::lock_guard lock(mutex_);
    lent_.push_back(area);
    return area.data;
  }

  void take_back(std::uint8_t* data) {
    Area area;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(lent_.begin(), lent_.end(), [&](const Area& a) { return a.data == data; });
      if (it == lent_.end()) return;
      area = *it;
      lent_.erase(it);
      if (area.bytes <= kLargestKeptArea) {
        if (kept_.size() < kKeptAreas) {
          kept_.push_back(area);
          return;
        }
        // Full: keep the larger of this area and the smallest kept one.
        auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                         [](const Area& a, const Area& b) { return a.bytes < b.bytes; });
        if (smallest->bytes < area.bytes) std::swap(*smallest, area);
      }
    }
    unmap(area);
  }

  // An area kept through a whole period between two calls goes; the rest
  // are marked for the next call.
  void release_idle() {
    std::vector<Area> released;
    {
      std::lock_guard lock(mutex_);
      auto idle = std::partition(kept_.begin(), kept_.end(), [](const Area& a) { return !a.idle; });
      released.assign(idle, kept_.end());
      kept_.erase(idle, kept_.end());
      for (Area& area : kept_) area.idle = true;
    }
    for (const Area& area : released) unmap(area);
  }

  void release_kept() {
    std::vector<Area> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(kept_);
    }
    for (const Area& area : released) unmap(area);
  }

  std::vector<detail::KeptWorkArea> kept() {
    std::lock_guard lock(mutex_);
    std::vector<detail::KeptWorkArea> out;
    for (const Area& area : kept_) {
      const bool all_zero = std::all_of(area.data, area.data + area.bytes, [](std::uint8_t b) { return b == 0; });
      out.push_back({area.data, area.bytes, all_zero});
    }
    return out;
  }

 private:
  struct Area {
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    bool idle = false;  // kept since the last `release_idle` without a hash
  };
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  static Area map(std::size_t bytes) {
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - kHugePage) return {};
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* data = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return {};
    (void)::madvise(data, rounded, MADV_HUGEPAGE);  // advice only: a kernel without it still works
    return {static_cast<std::uint8_t*>(data), rounded};
  }
  static void unmap(const Area& area) { ::munmap(area.data, area.bytes); }

  std::mutex mutex_;
  std::vector<Area> kept_;
  std::vector<Area> lent_;
};

WorkAreas& work_areas() {
  // Never destroyed: a blocking thread may still be hashing while the
  // process exits.
  static WorkAreas* areas = new WorkAreas;
  return *areas;
}

int lend_area(std::uint8_t** memory, std::size_t bytes) {
  *memory = work_areas().lend(bytes);
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void take_back_area(std::uint8_t* memory, std::size_t /*bytes*/) {
  work_areas().take_back(memory);
}

// Reads the algorithm name and the optional version field of a PHC string:
// "$name$v=NN$..." or, in the older form without a version, "$name$m=...".
std::expected<argon2_type, PasswordHashError> parse_prefix(std::string_view phc) {
  if (phc.size() < 2 || phc[0] != '$') {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const std::size_t name_end = phc.find('$', 1);
  if (name_end == std::string_view::npos) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const std::string_view name = phc.substr(1, name_end - 1);
  if (name.empty()) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  const Variant* variant = nullptr;
  for (const auto& v : kVariants) {
    if (v.name == name) {
      variant = &v;
    }
  }
  if (variant == nullptr) {
    return std::unexpected(PasswordHashError::UnsupportedAlgorithm);
  }
  const std::string_view rest = phc.substr(name_end + 1);
  if (rest.starts_with("v=")) {
    const std::string_view version = rest.substr(2, rest.find('$') - 2);
    if (version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(PasswordHashError::MalformedHash);
    }
    // libargon2 would run any other number as version 19; refuse it instead.
    if (version != "16" && version != "19") {
      return std::unexpected(PasswordHashError::UnsupportedAlgorithm);
    }
  }
  return variant->type;
}

// A PHC string taken apart, in the form libargon2 writes and reads it:
// "$<name>[$v=<version>]$m=<m>,t=<t>,p=<p>$<salt>$<hash>", decimals without
// leading zeros, salt and hash in unpadded standard base64. A missing version
// means version 16. Nothing may follow the hash.
struct PhcFields {
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Consumes `literal` then a decimal without leading zeros that fits 32 bits.
bool take_decimal(std::string_view& text, std::string_view literal, std::uint32_t& value) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* digits_end = std::find_if(begin, end, [](char c) { return c < '0' || c > '9'; });
  if (digits_end == begin || (*begin == '0' && digits_end - begin > 1)) return false;
  const auto [ptr, ec] = std::from_chars(begin, digits_end, value);
  if (ec != std::errc() || ptr != digits_end) return false;
  text.remove_prefix(static_cast<std::size_t>(digits_end - begin));
  return true;
}

// Consumes "$" then base64 digits up to the next "$" or the end.
bool take_base64(std::string_view& text, std::vector<std::uint8_t>& bytes) {
  if (!text.starts_with('$')) return false;
  text.remove_prefix(1);
  const std::size_t end = std::min(text.find('$'), text.size());
  auto decoded = base64_unpadded_decode(text.substr(0, end));
  if (!decoded) return false;
  bytes = std::move(*decoded);
  text.remove_prefix(end);
  return true;
}

std::optional<PhcFields> decode_phc(std::string_view phc, std::string_view name) {
  PhcFields fields;
  std::string_view rest = phc;
  if (!rest.starts_with('$') || rest.substr(1, name.size()) != name) return std::nullopt;
  rest.remove_prefix(1 + name.size());
  if (rest.starts_with("$v=") && !take_decimal(rest, "$v=", fields.version)) return std::nullopt;
  if (!take_decimal(rest, "$m=", fields.memory_kib) || !take_decimal(rest, ",t=", fields.iterations) ||
      !take_decimal(rest, ",p=", fields.parallelism) || !take_base64(rest, fields.salt) ||
      !take_base64(rest, fields.hash) || !rest.empty()) {
    return std::nullopt;
  }
  return fields;
}

std::string encode_phc(const Argon2Parameters& parameters, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> hash) {
  std::string out = "$argon2id$v=19$m=" + std::to_string(parameters.memory_kib) +
                    ",t=" + std::to_string(parameters.iterations) + ",p=" + std::to_string(parameters.parallelism);
  out += '$';
  out += base64_unpadded_encode(salt);
  out += '$';
  out += base64_unpadded_encode(hash);
  return out;
}

// A context over the given inputs whose work area comes from the kept areas.
// The password is only read: no clearing flag is set.
argon2_context make_context(std::string_view password, std::span<std::uint8_t> salt,
                            std::span<std::uint8_t> out, std::uint32_t memory_kib,
                            std::uint32_t iterations, std::uint32_t parallelism, std::uint32_t version) {
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = iterations;
  context.m_cost = memory_kib;
  context.lanes = parallelism;
  context.threads = parallelism;
  context.version = version;
  context.allocate_cbk = lend_area;
  context.free_cbk = take_back_area;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return context;
}

}  // namespace

std::expected<std::string, PasswordHashError> hash_password(std::string_view password,
                                                            const Argon2Parameters& parameters) {
  if (parameters.salt_bytes < ARGON2_MIN_SALT_LENGTH || parameters.hash_bytes < ARGON2_MIN_OUTLEN ||
      parameters.iterations < ARGON2_MIN_TIME || parameters.parallelism < ARGON2_MIN_LANES ||
      parameters.parallelism > ARGON2_MAX_LANES ||
      parameters.memory_kib < 8 * parameters.parallelism ||
      password.size() > ARGON2_MAX_PWD_LENGTH) {
    return std::unexpected(PasswordHashError::InvalidParameters);
  }
  std::vector<std::uint8_t> salt(parameters.salt_bytes);
  if (!fill_random(salt)) {
    return std::unexpected(PasswordHashError::RandomUnavailable);
  }
  std::vector<std::uint8_t> hash(parameters.hash_bytes);
  argon2_context context = make_context(password, salt, hash, parameters.memory_kib, parameters.iterations,
                                        parameters.parallelism, ARGON2_VERSION_13);
  const int code = argon2_ctx(&context, Argon2_id);
  if (code != ARGON2_OK) {
    return std::unexpected(is_resource_failure(code) ? PasswordHashError::Internal
                                                     : PasswordHashError::InvalidParameters);
  }
  return encode_phc(parameters, salt, hash);
}

std::expected<bool, PasswordHashError> verify_password(std::string_view password,
                                                       std::string_view phc_string) {
  const auto type = parse_prefix(phc_string);
  if (!type) {
    return std::unexpected(type.error());
  }
  // A NUL ends a stored C string: text after one is not part of the hash.
  if (phc_string.find('\0') != std::string_view::npos || password.size() > ARGON2_MAX_PWD_LENGTH) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  auto fields = decode_phc(phc_string, argon2_type2string(*type, 0));
  if (!fields) {
    return std::unexpected(PasswordHashError::MalformedHash);
  }
  std::vector<std::uint8_t> computed(fields->hash.size());
  argon2_context context = make_context(password, fields->salt, computed, fields->memory_kib,
                                        fields->iterations, fields->parallelism, fields->version);
  // Runs the hash and compares in constant time.
  const int code = argon2_verify_ctx(&context, reinterpret_cast<const char*>(fields->hash.data()), *type);
  if (code == ARGON2_OK) {
    return true;
  }
  if (code == ARGON2_VERIFY_MISMATCH) {
    return false;
  }
  return std::unexpected(is_resource_failure(code) ? PasswordHashError::Internal
                                                   : PasswordHashError::MalformedHash);
}

void release_kept_work_areas() { work_areas().release_kept(); }

void release_idle_work_areas() { work_areas().release_idle(); }

namespace detail {

std::vector<KeptWorkArea> kept_work_areas() { return work_areas().kept(); }

}  // namespace detail
}  // namespace brellix::support
