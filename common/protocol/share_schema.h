// The share store's schema catalogue: the statement texts of the per-run
// share database, the schema version and the fingerprint of those texts that
// the database's metadata row must hold. Built once, on first use, and shared
// read-only afterwards; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brellix::protocol {

inline constexpr std::uint32_t kShareSchemaVersion = 12;

struct ShareSchemaCatalogue {
  std::string create_schema;  // eight statements, each ended by ';', joined by one space
  std::string insert_metadata;
  std::string select_metadata;
  std::string insert_share;
  std::string delete_share_by_sequence;
  std::string delete_session_shares;
  std::string search_select;  // the fixed start; searches append conditions, order, limit
  std::string browse_select;
  std::array<std::uint8_t, 32> fingerprint{};  // SHA-256 over the eight texts above
  std::uint32_t schema_version = kShareSchemaVersion;
};

// The `share_counts` table, created beside the catalogue's script in the same
// transaction and not covered by the fingerprint.
extern const char* const kShareCountsStatement;

// The trigram index of the share filenames (`share_names`, contentless, its
// rowid the share's `created_sequence`), which the share writer keeps in step
// with every insert and delete in `shares`. Created beside the catalogue's
// script in the same transaction and not covered by the fingerprint.
// Filename searches use it only to narrow the rows their LIKE conditions
// then test.
extern const char* const kShareNamesStatement;

// SHA-256 over the eight texts in catalogue order, each as its byte length
// (unsigned 64-bit little-endian) followed by its bytes.
std::array<std::uint8_t, 32> share_schema_fingerprint(const ShareSchemaCatalogue& catalogue);

// Builds a new catalogue (texts and fingerprint).
ShareSchemaCatalogue share_schema_catalogue();

// The one shared catalogue, built on the first call.
const ShareSchemaCatalogue& get_share_schema_catalogue();

}  // namespace brellix::protocol
