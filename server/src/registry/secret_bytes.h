// A password or credential held in memory: its bytes are overwritten with
// zeros when the last holder lets it go, so a released terminal leaves no
// password behind in freed memory. Immutable once made; share it through
// `SharedSecret` on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brellix::registry {

class SecretBytes {
 public:
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

using SharedSecret = std::shared_ptr<const SecretBytes>;

inline SharedSecret make_secret(std::string_view bytes) { return std::make_shared<const SecretBytes>(bytes); }

}  // namespace brellix::registry
