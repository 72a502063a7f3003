#include "protocol/qeb/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/crypto.h"

namespace brellix::protocol::qeb {
namespace {

HashRoot filled(std::uint8_t byte) {
  HashRoot root;
  root.fill(byte);
  return root;
}

std::string hex_of(std::uint8_t byte) { return format_hash_hex(filled(byte)); }

TEST(QebHashTest, HexText) {
  HashRoot root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i * 9);
  const std::string text = format_hash_hex(root);
  EXPECT_EQ(text.substr(0, 8), "0009121b");
  EXPECT_EQ(parse_hash_hex(text), root);
  const std::vector<std::uint8_t> nonce = {0x00, 0xff, 0x10};
  EXPECT_EQ(encode_hex_text(nonce), "00ff10");

  std::string upper = text;
  upper[1] = 'A';
  for (const std::string& bad :
       {upper, text.substr(1), text + "0", std::string(64, 'g'), std::string()}) {
    EXPECT_FALSE(parse_hash_hex(bad).has_value()) << bad;
  }
}

TEST(QebHashTest, FindAndAttachRequests) {
  const std::string ab = hex_of(0xab);
  const auto find = parse_hash_request("find " + ab);
  ASSERT_TRUE(std::holds_alternative<Find>(find));
  EXPECT_EQ(std::get<Find>(find).root, filled(0xab));

  const auto attach = parse_hash_request("attach \"a b.mp3\" 10 " + ab + " \x82\xa0 1 " + hex_of(1));
  ASSERT_TRUE(std::holds_alternative<Attach>(attach));
  const auto& files = std::get<Attach>(attach).files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (AttachedFile{"a b.mp3", "a b.mp3", 10, filled(0xab)}));
  EXPECT_EQ(files[1], (AttachedFile{"\x82\xa0", "\xe3\x81\x82", 1, filled(1)}));

  std::string upper = ab;
  upper[0] = 'A';
  const std::vector<std::string> invalid = {
      "find " + upper,
      "find " + ab.substr(1),
      "find " + ab + "0",
      "find " + ab + " ",
      "find",
      "attach a 0 " + ab,
      "attach a 1 " + ab + " b",
      "attach a 1 " + ab + " b 2",
      "attach ",
      "attach a -1 " + ab,
      "attach a 1 " + upper,
      "attach a\t 1 " + ab,
      "attach \xed\x40 1 " + ab,
      "attach \"a 1 " + ab,
      "fetch " + ab,
  };
  for (const auto& payload : invalid) {
    EXPECT_TRUE(std::holds_alternative<InvalidHashRequest>(parse_hash_request(payload))) << payload;
  }
}

TEST(QebHashTest, ProofAnswers) {
  const std::string ab = hex_of(0xab);
  const std::string n1 = hex_of(1);
  const std::string n2 = hex_of(2);

  const SharedBytes proof_payload =
      SharedBytes::copy_of("proof " + ab + " 3 2 " + n1 + " " + n2 + " 5 a b c");
  const auto proof = parse_proof_answer(proof_payload);
  ASSERT_TRUE(std::holds_alternative<Proof>(proof));
  const auto& p = std::get<Proof>(proof);
  EXPECT_EQ(p.root, filled(0xab));
  EXPECT_EQ(p.chunk_index, 3u);
  EXPECT_EQ(p.nodes, (std::vector<HashRoot>{filled(1), filled(2)}));
  EXPECT_EQ(p.data.view(), "a b c");
  EXPECT_TRUE(p.data.shares_storage_with(proof_payload));

  const auto no_nodes =
      parse_proof_answer(SharedBytes::copy_of("proof " + ab + " 0 0 1 " + std::string(1, '\0')));
  ASSERT_TRUE(std::holds_alternative<Proof>(no_nodes));
  EXPECT_TRUE(std::get<Proof>(no_nodes).nodes.empty());

  const auto absent = parse_proof_answer(SharedBytes::copy_of("absent " + ab + " 7"));
  ASSERT_TRUE(std::holds_alternative<Absent>(absent));
  EXPECT_EQ(std::get<Absent>(absent).root, filled(0xab));
  EXPECT_EQ(std::get<Absent>(absent).chunk_index, 7u);

  const std::vector<std::string> invalid = {
      "proof " + ab + " 0 0 3 ab",          // data shorter than its length
      "proof " + ab + " 0 0 1 ab",          // data longer than its length
      "proof " + ab + " 0 0 0 ",            // no data byte
      "proof " + ab + " 0 1 " + ab + " 1",  // no space before the data
      "proof " + ab + " 0 2 " + n1 + " 1 x",
      "proof " + ab + " 0 1 " + n1.substr(1) + " 1 x",
      "proof " + ab + "  0 0 1 x",
      "proof " + ab + " x 0 1 x",
      "proof " + ab + " 0 99999999999999999 1 x",
      "proof " + ab + " 0 18446744073709551616 1 x",
      "proof " + ab.substr(2) + " 0 0 1 x",
      "absent " + ab,
      "absent " + ab + " ",
      "absent " + ab + " 1 ",
      "absent " + ab + " -1",
      "absent " + ab.substr(1) + " 1",
      "absent",
      "proof",
      "",
  };
  for (const auto& payload : invalid) {
    EXPECT_TRUE(std::holds_alternative<InvalidProofAnswer>(
        parse_proof_answer(SharedBytes::copy_of(payload))))
        << payload;
  }
}

HashRoot h(std::span<const std::uint8_t> data) { return support::sha256(data); }
HashRoot h2(const HashRoot& left, const HashRoot& right) {
  std::vector<std::uint8_t> both(left.begin(), left.end());
  both.insert(both.end(), right.begin(), right.end());
  return support::sha256(std::span<const std::uint8_t>(both));
}

TEST(QebHashTest, ChunkProofs) {
  // A file of four chunks, the last one short, and its tree built level by level.
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::uint8_t i = 0; i < 4; ++i) {
    chunks.emplace_back(i == 3 ? 100 : kChunkSize, static_cast<std::uint8_t>('a' + i));
  }
  const std::uint64_t size = 3 * kChunkSize + 100;
  const HashRoot l0 = h(chunks[0]), l1 = h(chunks[1]), l2 = h(chunks[2]), l3 = h(chunks[3]);
  const HashRoot left = h2(l0, l1), right = h2(l2, l3);
  const HashRoot root = h2(left, right);

  EXPECT_TRUE(verify_chunk_proof(root, size, 0, std::vector{l1, right}, chunks[0]));
  EXPECT_TRUE(verify_chunk_proof(root, size, 2, std::vector{l3, left}, chunks[2]));
  EXPECT_TRUE(verify_chunk_proof(root, size, 3, std::vector{l2, left}, chunks[3]));

  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint64_t index;
    std::vector<HashRoot> nodes;
    std::vector<std::uint8_t> data;
  };
  const std::vector<Case> refused = {
      {"siblings swapped", size, 2, {left, l3}, chunks[2]},
      {"wrong chunk", size, 1, {l0, right}, chunks[2]},
      {"index past the last chunk", size, 4, {l3, left}, chunks[3]},
      {"one node too many", size, 3, {l2, left, root}, chunks[3]},
      {"one node too few", size, 3, {l2}, chunks[3]},
      {"short chunk", size, 0, {l1, right}, std::vector<std::uint8_t>(kChunkSize - 1, 'a')},
      {"size zero", 0, 0, {}, {}},
      {"size for five chunks", 4 * kChunkSize + 1, 0, {l1, right}, chunks[0]},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(verify_chunk_proof(root, c.size, c.index, c.nodes, c.data)) << c.what;
  }
}

TEST(QebHashTest, ChunkCountEdges) {
  // One chunk: the root is the hash of the data, and the proof has no node.
  const std::vector<std::uint8_t> full(kChunkSize, 'z');
  EXPECT_TRUE(verify_chunk_proof(h(full), kChunkSize, 0, {}, full));
  EXPECT_FALSE(verify_chunk_proof(h(full), kChunkSize, 1, {}, full));

  // 16,385 bytes: two chunks, the second one byte long, one node each.
  const std::vector<std::uint8_t> tail(1, 'y');
  const HashRoot root = h2(h(full), h(tail));
  EXPECT_TRUE(verify_chunk_proof(root, kChunkSize + 1, 1, std::vector{h(full)}, tail));
  EXPECT_TRUE(verify_chunk_proof(root, kChunkSize + 1, 0, std::vector{h(tail)}, full));
  EXPECT_FALSE(verify_chunk_proof(root, kChunkSize + 1, 2, std::vector{h(full)}, tail));
  EXPECT_FALSE(verify_chunk_proof(root, kChunkSize + 1, 1, {}, tail));

  // Three chunks (an odd count): the path still has one node per level, two.
  const std::vector<std::uint8_t> short_third(10, 'x');
  const HashRoot pad = h(tail);
  const HashRoot pair01 = h2(h(full), h(full));
  const HashRoot pair2 = h2(h(short_third), pad);
  const HashRoot root3 = h2(pair01, pair2);
  const std::uint64_t size3 = 2 * kChunkSize + 10;
  EXPECT_TRUE(verify_chunk_proof(root3, size3, 2, std::vector{pad, pair01}, short_third));
  EXPECT_TRUE(verify_chunk_proof(root3, size3, 1, std::vector{h(full), pair2}, full));
  EXPECT_FALSE(verify_chunk_proof(root3, size3, 2, std::vector{pair01}, short_third));
  EXPECT_FALSE(verify_chunk_proof(root3, size3, 2, std::vector{pad, pair01, pad}, short_third));
  EXPECT_FALSE(verify_chunk_proof(root3, size3, 2, std::vector{pad, pair01}, full));

  // The largest size does not overflow the chunk arithmetic.
  EXPECT_FALSE(verify_chunk_proof(root, UINT64_MAX, UINT64_MAX / kChunkSize, {}, tail));
}

TEST(QebHashTest, ReplyLines) {
  const HashRoot root = filled(0xab);
  const std::string hex = format_hash_hex(root);
  EXPECT_EQ(format_hash_line(root), "hash " + hex);
  EXPECT_EQ(format_end_line(root, 0), "end " + hex + " 0");
  EXPECT_EQ(format_end_line(root, 18446744073709551615ULL), "end " + hex + " 18446744073709551615");
  EXPECT_EQ(format_removed_line(404, root), "removed 404 " + hex);
  EXPECT_EQ(format_reject_line(7, std::nullopt), "reject 7");
  EXPECT_EQ(format_reject_line(65535, "a \"b\""), "reject 65535 \"a \"b\"\"");
  EXPECT_EQ(format_challenge(root, 12), hex + " 12");
}

}  // namespace
}  // namespace brellix::protocol::qeb
