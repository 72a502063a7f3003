#include "features/command/executor_patterns.h"

#include "protocol/text_payload.h"

namespace brellix::features {

std::optional<protocol::SharedBytes> first_fitting_error_frame(std::span<const std::string_view> candidates, protocol::Encoding encoding,
                                                               std::size_t max_payload) {
  for (const auto candidate : candidates) {
    auto payload = protocol::encode_text(candidate, encoding);
    if (!payload) continue;
    if (auto frame = protocol::login_error_frame(payload->view(), max_payload)) return std::move(*frame);
  }
  return std::nullopt;
}

}  // namespace brellix::features
