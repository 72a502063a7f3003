// The replies that end a search, a browse or a hash query, and the answer
// to a malformed share command. A client waits for the frame that ends its
// result list even when there are no results, so these builders exist for
// every way a request can end early.
// Pure builders; every stream they answer is complete (its sending end is
// dropped). Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>

#include "features/command/reply_stream.h"
#include "protocol/frame.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// A search (200): an empty search end (202); a browse (211): an empty browse
// end (213); none for any other type or when the encoder refuses.
std::optional<protocol::SharedBytes> build_end_of_results_frame(const protocol::Message& request,
                                                                std::size_t max_payload);
// A browse end (213) whose payload is the request's payload unchanged.
std::optional<protocol::SharedBytes> browse_end_frame_echo(const protocol::Message& request,
                                                           std::size_t max_payload);
// Always a stream: a search (200) an empty search end (202), a browse (211)
// the echoed browse end (213), a hash find (9274) with a find identifier its
// "end <root> 0" line as a hash reply (9275); otherwise nothing queued.
ReplyStream end_of_query_reply(const protocol::Message& request, std::size_t max_payload);
// A stream that is already finished.
ReplyStream empty_reply_stream();
// The "Invalid arguments" error frame (404), or nothing when quiet.
ReplyStream invalid_arguments_reply(settings::ProtocolLocale locale, protocol::Encoding encoding, std::size_t max_payload,
                                    bool quiet);

}  // namespace brellix::features
