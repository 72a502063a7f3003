// The hash extension's text forms: the hexadecimal text of a 32-byte hash
// root, the client's request lines (type 9274: "find", "attach") and answers
// to a proof challenge (type 9277: "proof", "absent"), the server's reply lines
// (9275) and challenge (9276), and the check of a chunk proof.
//
// A shared file is cut into chunks of 16,384 bytes (the last holds the
// remainder); its root is the top of a SHA-256 tree over the chunks. The
// server never builds a tree: it checks the path a client sends. Roots are
// always 64 lower-case hexadecimal digits; an upper-case digit makes a line
// invalid.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/shared_bytes.h"

namespace brellix::protocol::qeb {

using HashRoot = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t kChunkSize = 16384;

std::string format_hash_hex(const HashRoot& root);
// Two lower-case digits per byte, high nibble first (roots, nonces).
std::string encode_hex_text(std::span<const std::uint8_t> bytes);
// Exactly 64 digits 0-9 and a-f, else nothing.
std::optional<HashRoot> parse_hash_hex(std::string_view text);

struct AttachedFile {
  std::string raw_name;  // the name as received
  std::string name;      // decoded from exact CP932
  std::uint64_t size = 0;  // at least 1
  HashRoot root{};
  friend bool operator==(const AttachedFile&, const AttachedFile&) = default;
};

struct Attach {
  std::vector<AttachedFile> files;  // in request order
};
struct Find {
  HashRoot root{};
};
struct InvalidHashRequest {};
using HashRequest = std::variant<Attach, Find, InvalidHashRequest>;

// "find " root, or "attach " followed by groups of name, size, root.
HashRequest parse_hash_request(std::string_view payload);

struct Absent {
  HashRoot root{};
  std::uint64_t chunk_index = 0;
};
struct Proof {
  std::vector<HashRoot> nodes;  // the chunk's hash path, leaf level first
  SharedBytes data;             // the chunk, a slice of the received payload
  HashRoot root{};
  std::uint64_t chunk_index = 0;
};
struct InvalidProofAnswer {};
using ProofAnswer = std::variant<Absent, Proof, InvalidProofAnswer>;

// "absent " root index, or "proof " root index n node... length SP data.
ProofAnswer parse_proof_answer(const SharedBytes& payload);

// True when `data` is chunk `index` of a file of `size` bytes whose tree has
// the given root, as shown by the path `nodes`. Every fault (a size of 0, an
// index past the last chunk, a wrong data length or node count, a root that
// does not match) gives false. Allocates nothing.
bool verify_chunk_proof(const HashRoot& root, std::uint64_t size, std::uint64_t index,
                        std::span<const HashRoot> nodes, std::span<const std::uint8_t> data);

// Reply lines and the challenge; numbers in decimal.
std::string format_hash_line(const HashRoot& root);                           // "hash " root
std::string format_end_line(const HashRoot& root, std::uint64_t count);       // "end " root SP count
std::string format_removed_line(std::uint16_t code, const HashRoot& root);    // "removed " code SP root
// "reject " code, then SP and the name between double quotes when given
// (nothing inside is escaped).
std::string format_reject_line(std::uint16_t code, std::optional<std::string_view> name);
std::string format_challenge(const HashRoot& root, std::uint64_t chunk_index);  // root SP index

}  // namespace brellix::protocol::qeb
