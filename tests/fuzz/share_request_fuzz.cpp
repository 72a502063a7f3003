// The share-request parsers and the hash extension's request and proof lines
// on any payload. The first byte picks the message; the rest is the payload.
// Whatever parses must describe the payload: every kept path decodes exactly
// from its raw bytes, numbers lie in their column bounds, a batch never holds
// more entries than complete groups, and the checked parse agrees.
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "protocol/qeb/hash.h"
#include "protocol/share_request.h"

using namespace brellix::protocol;

namespace {

constexpr std::uint16_t kTypes[] = {100, 10300, 870, 102, 110, 200, 211, 201};

void check_entry(const ShareEntry& entry) {
  const auto path = decode_cp932_exact(entry.raw_path);
  CHECK(path.has_value() && *path == entry.path);
  CHECK(entry.size <= 9223372036854775807ULL);
  if (const auto* mp3 = std::get_if<Mp3Metadata>(&entry.metadata)) {
    CHECK(mp3->bitrate <= 2147483647u && mp3->frequency <= 2147483647u &&
          mp3->duration <= 2147483647u);
  }
}

void fuzz_share(std::uint16_t type, std::string_view payload) {
  const Message message{type, SharedBytes::copy_of(payload)};
  const auto parsed = parse_share_request(message);
  const auto checked = parse_share_request_checked(message);
  CHECK(parsed.has_value() == checked.has_value());
  if (!parsed) {
    CHECK(parsed.error() == checked.error());
    CHECK((parsed.error() == ShareRequestError::OtherType) == (type == 201));
    return;
  }
  CHECK(type != 201);
  CHECK(parsed->request.index() == checked->index());
  const BatchRejections& r = parsed->rejections;
  if (const auto* share = std::get_if<Share>(&parsed->request)) check_entry(share->entry);
  if (const auto* generic = std::get_if<ShareGeneric>(&parsed->request)) {
    check_entry(generic->entry);
    CHECK(std::holds_alternative<MediaMetadata>(generic->entry.metadata));
  }
  if (const auto* batch = std::get_if<ShareBatch>(&parsed->request)) {
    const std::size_t fields = split_share_fields(payload).fields.size();
    CHECK(fields >= 7);
    const std::size_t groups = (fields - 1) / 6;
    CHECK(batch->entries.size() + r.encoding + r.number + r.malformed <= groups + 1);
    for (const auto& entry : batch->entries) check_entry(entry);
  } else {
    CHECK(r == BatchRejections{});
  }
  if (const auto* unshare = std::get_if<Unshare>(&parsed->request)) {
    CHECK(decode_cp932_exact(unshare->raw_path) == unshare->path);
  }
  if (const auto* search = std::get_if<Search>(&parsed->request)) {
    CHECK(!search->clauses.empty());
  }
}

void fuzz_hash_request(std::string_view payload) {
  const auto request = qeb::parse_hash_request(payload);
  if (const auto* find = std::get_if<qeb::Find>(&request)) {
    CHECK(payload == "find " + qeb::format_hash_hex(find->root));
  }
  if (const auto* attach = std::get_if<qeb::Attach>(&request)) {
    CHECK(!attach->files.empty());
    for (const auto& file : attach->files) {
      CHECK(file.size >= 1);
      CHECK(decode_cp932_exact(file.raw_name) == file.name);
      CHECK(payload.find(qeb::format_hash_hex(file.root)) != std::string_view::npos);
    }
  }
}

void fuzz_proof_answer(std::string_view payload) {
  const SharedBytes bytes = SharedBytes::copy_of(payload);
  const auto answer = qeb::parse_proof_answer(bytes);
  if (const auto* proof = std::get_if<qeb::Proof>(&answer)) {
    CHECK(!proof->data.empty());
    CHECK(proof->data.shares_storage_with(bytes));
    CHECK(payload.ends_with(proof->data.view()));
    CHECK(proof->nodes.size() * 65 < payload.size());
    // The check must refuse or accept without fault, whatever the claim.
    (void)qeb::verify_chunk_proof(proof->root, proof->data.size() + proof->chunk_index,
                                  proof->chunk_index, proof->nodes, proof->data.span());
  }
  if (const auto* absent = std::get_if<qeb::Absent>(&answer)) {
    CHECK(payload.starts_with("absent " + qeb::format_hash_hex(absent->root) + " "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t pick = data[0] % (std::size(kTypes) + 2);
  if (pick < std::size(kTypes)) {
    fuzz_share(kTypes[pick], payload);
  } else if (pick == std::size(kTypes)) {
    fuzz_hash_request(payload);
  } else {
    fuzz_proof_answer(payload);
  }
  return 0;
}
