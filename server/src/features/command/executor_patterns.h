// What both command executors share to answer a login error: the first of
// several error texts that can be sent to the session as an error frame.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The first candidate that encodes (raw UTF-8 or CP932) and fits
// `max_payload` as an error frame of type 0; none when none does.
std::optional<protocol::SharedBytes> first_fitting_error_frame(std::span<const std::string_view> candidates, protocol::Encoding encoding,
                                                               std::size_t max_payload);

}  // namespace brellix::features
