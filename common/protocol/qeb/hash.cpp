#include "protocol/qeb/hash.h"

#include <bit>
#include <cstring>

#include "protocol/share_fields.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::protocol::qeb {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The field up to the next space, which must exist; the cursor moves past
// that space. Nothing for an empty field or a missing space.
std::optional<std::string_view> take_field(std::string_view& cursor) {
  const std::size_t space = cursor.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view field = cursor.substr(0, space);
  cursor.remove_prefix(space + 1);
  return field;
}

std::optional<std::uint64_t> take_number(std::string_view& cursor) {
  const auto field = take_field(cursor);
  if (!field) return std::nullopt;
  const auto value = parse_decimal_field(*field);
  if (!value) return std::nullopt;
  return *value;
}

HashRequest parse_attach(std::string_view rest) {
  const auto fields = validate_share_payload(rest);
  if (!fields || fields->empty() || fields->size() % 3 != 0) return InvalidHashRequest{};
  Attach attach;
  attach.files.reserve(fields->size() / 3);
  for (std::size_t i = 0; i < fields->size(); i += 3) {
    auto name = decode_cp932_exact((*fields)[i]);
    const auto size = parse_decimal_field((*fields)[i + 1]);
    const auto root = parse_hash_hex((*fields)[i + 2]);
    if (!name || !size || *size == 0 || !root) return InvalidHashRequest{};
    attach.files.push_back(AttachedFile{std::string((*fields)[i]), std::move(*name), *size, *root});
  }
  return attach;
}

ProofAnswer parse_absent(std::string_view rest) {
  auto root_field = take_field(rest);
  if (!root_field || rest.empty()) return InvalidProofAnswer{};
  const auto root = parse_hash_hex(*root_field);
  const auto index = parse_decimal_field(rest);
  if (!root || !index) return InvalidProofAnswer{};
  return Absent{*root, *index};
}

ProofAnswer parse_proof(const SharedBytes& payload, std::string_view rest) {
  const auto root_field = take_field(rest);
  if (!root_field) return InvalidProofAnswer{};
  const auto root = parse_hash_hex(*root_field);
  const auto index = take_number(rest);
  const auto count = take_number(rest);
  // Each node takes 65 bytes, so a count the payload cannot hold is refused
  // before anything is reserved for it.
  if (!root || !index || !count || *count > rest.size() / 65) return InvalidProofAnswer{};
  std::vector<HashRoot> nodes;
  nodes.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto node_field = take_field(rest);
    if (!node_field) return InvalidProofAnswer{};
    const auto node = parse_hash_hex(*node_field);
    if (!node) return InvalidProofAnswer{};
    nodes.push_back(*node);
  }
  const auto length = take_number(rest);
  if (!length || rest.empty() || *length != rest.size()) return InvalidProofAnswer{};
  return Proof{std::move(nodes), payload.slice_of(rest), *root, *index};
}

}  // namespace

std::string encode_hex_text(std::span<const std::uint8_t> bytes) {
  return support::hex_encode(bytes);
}

std::string format_hash_hex(const HashRoot& root) { return encode_hex_text(root); }

std::optional<HashRoot> parse_hash_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  HashRoot root;
  for (std::size_t i = 0; i < root.size(); ++i) {
    root[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return root;
}

HashRequest parse_hash_request(std::string_view payload) {
  if (payload.size() <= 4) return InvalidHashRequest{};
  if (payload.starts_with("find ")) {
    if (payload.size() != 69) return InvalidHashRequest{};
    const auto root = parse_hash_hex(payload.substr(5));
    if (!root) return InvalidHashRequest{};
    return Find{*root};
  }
  if (payload.size() > 6 && payload.starts_with("attach ")) return parse_attach(payload.substr(7));
  return InvalidHashRequest{};
}

ProofAnswer parse_proof_answer(const SharedBytes& payload) {
  const std::string_view text = payload.view();
  if (text.size() > 6 && text.starts_with("absent ")) return parse_absent(text.substr(7));
  if (text.starts_with("proof ")) return parse_proof(payload, text.substr(6));
  return InvalidProofAnswer{};
}

bool verify_chunk_proof(const HashRoot& root, std::uint64_t size, std::uint64_t index,
                        std::span<const HashRoot> nodes, std::span<const std::uint8_t> data) {
  if (size == 0) return false;
  const std::uint64_t last = (size - 1) / kChunkSize;
  if (index > last) return false;
  const std::uint64_t remaining = size - index * kChunkSize;
  if (data.size() != (remaining < kChunkSize ? remaining : kChunkSize)) return false;
  if (nodes.size() != static_cast<std::size_t>(std::bit_width(last))) return false;

  support::Sha256Digest h = support::sha256(support::ByteView(data));
  std::array<std::uint8_t, 64> pair;
  for (std::size_t level = 0; level < nodes.size(); ++level) {
    if ((index >> level) & 1) {
      std::memcpy(pair.data(), nodes[level].data(), 32);
      std::memcpy(pair.data() + 32, h.data(), 32);
    } else {
      std::memcpy(pair.data(), h.data(), 32);
      std::memcpy(pair.data() + 32, nodes[level].data(), 32);
    }
    h = support::sha256(support::ByteView(pair));
  }
  return h == root;
}

std::string format_hash_line(const HashRoot& root) { return "hash " + format_hash_hex(root); }

std::string format_end_line(const HashRoot& root, std::uint64_t count) {
  return "end " + format_hash_hex(root) + " " + std::to_string(count);
}

std::string format_removed_line(std::uint16_t code, const HashRoot& root) {
  return "removed " + std::to_string(code) + " " + format_hash_hex(root);
}

std::string format_reject_line(std::uint16_t code, std::optional<std::string_view> name) {
  std::string line = "reject " + std::to_string(code);
  if (name) {
    line.reserve(line.size() + name->size() + 3);
    line += " \"";
    line += *name;
    line += '"';
  }
  return line;
}

std::string format_challenge(const HashRoot& root, std::uint64_t chunk_index) {
  return format_hash_hex(root) + " " + std::to_string(chunk_index);
}

}  // namespace brellix::protocol::qeb
