// The fingerprint of a settings family document, which the administration
// API sends as the family's `revision` and expects back in If-Match: the
// SHA-256 of the document's sorted compact JSON without its top-level
// `revision` member, cut to 53 bits (never 0). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brellix::settings {

// 1 to 2^53 - 1.
std::uint64_t family_document_fingerprint(const nlohmann::json& document);

// The revision named by an If-Match value: visible ASCII and tabs only,
// trimmed, leading and trailing double quotes stripped, then an optional '+'
// and decimal digits that fit 64 bits. nullopt for anything else.
std::optional<std::uint64_t> parse_if_match_revision(std::optional<std::string_view> header);

// The refusal of a stale replacement.
struct RevisionConflictResponse {
  unsigned status = 412;
  std::string_view content_type = "application/json";
  std::string_view body = R"({"error":"revision_conflict"})";
};
RevisionConflictResponse revision_conflict_response();

}  // namespace brellix::settings
