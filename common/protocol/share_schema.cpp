#include "protocol/share_schema.h"

#include <array>
#include <string_view>

#include "support/crypto.h"

namespace brellix::protocol {
namespace {

// The statements of the schema script, in order; the script joins them, each
// ended by a semicolon, with one space.
constexpr std::array<std::string_view, 8> kSchemaStatements = {
    "CREATE TABLE share_schema_metadata (singleton_id INTEGER PRIMARY KEY CHECK(singleton_id=1), "
    "schema_version INTEGER NOT NULL CHECK(typeof(schema_version)='integer' AND schema_version "
    "BETWEEN 0 AND 4294967295), schema_sha256 BLOB NOT NULL CHECK(typeof(schema_sha256)='blob' "
    "AND length(schema_sha256)=32))",
    "CREATE TABLE share_sessions (session_key INTEGER PRIMARY KEY, session_instance BLOB NOT "
    "NULL, session_generation BLOB NOT NULL CHECK(length(session_generation)=8), owner_key BLOB "
    "NOT NULL, UNIQUE(session_instance, session_generation))",
    "CREATE INDEX share_sessions_by_owner ON share_sessions(owner_key)",
    "CREATE TABLE shares (created_sequence INTEGER PRIMARY KEY, session_key INTEGER NOT NULL "
    "REFERENCES share_sessions(session_key), filename_hash INTEGER NOT NULL, filename TEXT NOT "
    "NULL, size INTEGER NOT NULL CHECK(size BETWEEN 0 AND 9223372036854775807), media_class "
    "INTEGER NOT NULL, bitrate INTEGER CHECK(bitrate BETWEEN 0 AND 2147483647), frequency INTEGER "
    "CHECK(frequency BETWEEN 0 AND 2147483647), duration INTEGER CHECK(duration BETWEEN 0 AND "
    "2147483647), counted INTEGER NOT NULL DEFAULT 1 CHECK(counted IN (0, 1)), duplicate INTEGER "
    "NOT NULL DEFAULT 0 CHECK(duplicate IN (0, 1)), root BLOB CHECK(root IS NULL OR "
    "(typeof(root)='blob' AND length(root)=32)))",
    "CREATE INDEX shares_by_name ON shares(session_key, filename_hash)",
    "CREATE INDEX shares_browse_order ON shares(session_key, created_sequence)",
    "CREATE INDEX shares_by_root ON shares(root) WHERE root IS NOT NULL",
    "CREATE INDEX shares_rooted ON shares(session_key, root) WHERE root IS NOT NULL",
};

std::string schema_script() {
  std::string script;
  for (const std::string_view statement : kSchemaStatements) {
    if (!script.empty()) script.push_back(' ');
    script.append(statement);
    script.push_back(';');
  }
  return script;
}

}  // namespace

const char* const kShareCountsStatement =
    "CREATE TABLE share_counts (session_instance BLOB NOT NULL, session_generation BLOB NOT NULL "
    "CHECK(length(session_generation)=8), files INTEGER NOT NULL CHECK(files >= 0), bytes INTEGER "
    "NOT NULL CHECK(bytes >= 0), updated_at_ms INTEGER NOT NULL, duplicate_files INTEGER NOT NULL "
    "DEFAULT 0 CHECK(duplicate_files >= 0), duplicate_bytes INTEGER NOT NULL DEFAULT 0 "
    "CHECK(duplicate_bytes >= 0), PRIMARY KEY(session_instance, session_generation)) WITHOUT "
    "ROWID;";

const char* const kShareNamesStatement =
    "CREATE VIRTUAL TABLE share_names USING fts5(filename, content='', columnsize=0, tokenize='trigram');";

std::array<std::uint8_t, 32> share_schema_fingerprint(const ShareSchemaCatalogue& catalogue) {
  const std::array<const std::string*, 8> texts = {
      &catalogue.create_schema,          &catalogue.insert_metadata,
      &catalogue.select_metadata,        &catalogue.insert_share,
      &catalogue.delete_share_by_sequence, &catalogue.delete_session_shares,
      &catalogue.search_select,          &catalogue.browse_select,
  };
  support::Sha256Stream stream;
  for (const std::string* text : texts) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t size = text->size();
    for (std::uint8_t& byte : length) {
      byte = static_cast<std::uint8_t>(size & 0xFF);
      size >>= 8;
    }
    stream.update(support::ByteView(length));
    stream.update(std::string_view(*text));
  }
  return stream.finish();
}

ShareSchemaCatalogue share_schema_catalogue() {
  ShareSchemaCatalogue catalogue;
  catalogue.create_schema = schema_script();
  catalogue.insert_metadata =
      "INSERT INTO share_schema_metadata (singleton_id, schema_version, schema_sha256) VALUES (1, "
      "?1, ?2)";
  catalogue.select_metadata =
      "SELECT singleton_id, schema_version, schema_sha256 FROM share_schema_metadata ORDER BY "
      "singleton_id";
  catalogue.insert_share =
      "INSERT INTO shares (session_key, filename_hash, filename, size, media_class, bitrate, "
      "frequency, duration, counted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  catalogue.delete_share_by_sequence = "DELETE FROM shares WHERE created_sequence=?1";
  catalogue.delete_session_shares = "DELETE FROM shares WHERE session_key=?1";
  catalogue.search_select =
      "SELECT s.created_sequence, ss.session_instance, ss.session_generation, s.filename, s.size, "
      "s.media_class, s.bitrate, s.frequency, s.duration, s.root FROM shares AS s JOIN "
      "share_sessions AS ss ON ss.session_key=s.session_key WHERE s.created_sequence<=?1 AND "
      "ss.owner_key<>?2 AND s.counted=1 AND s.duplicate=0";
  catalogue.browse_select =
      "SELECT s.created_sequence, s.filename, s.size, s.media_class, s.bitrate, s.frequency, "
      "s.duration FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key "
      "WHERE ss.session_instance=?1 AND ss.session_generation=?2 AND s.counted=1 AND "
      "s.duplicate=0 ORDER BY s.created_sequence";
  catalogue.schema_version = kShareSchemaVersion;
  catalogue.fingerprint = share_schema_fingerprint(catalogue);
  return catalogue;
}

const ShareSchemaCatalogue& get_share_schema_catalogue() {
  // Built once; C++ guarantees a thread-safe first initialisation.
  static const ShareSchemaCatalogue catalogue = share_schema_catalogue();
  return catalogue;
}

}  // namespace brellix::protocol
