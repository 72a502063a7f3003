#include "import/tolvane_servers.h"

#include <gtest/gtest.h>

#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using testing::tolvane_text;
using P = ServersProblem;
using F = ServersField;

std::string servers(std::string_view line) { return tolvane_text({"# Version 2", line}); }

TEST(TolvaneServersFile, RefusesEachFieldWithItsProblem) {
  struct Case {
    std::string bytes;
    TolvaneServersError expected;
  };
  const std::string host254(254, 'h');
  const std::string password1025(1025, 'p');
  const Case cases[] = {
      {"", {std::nullopt, std::nullopt, P::MissingVersionHeader}},
      {tolvane_text({"# version 2"}), {1, std::nullopt, P::MissingVersionHeader}},
      {tolvane_text({"# Version 2 "}), {1, std::nullopt, P::MissingVersionHeader}},
      {tolvane_text({"# comment", "# Version 2"}), {1, std::nullopt, P::MissingVersionHeader}},
      {tolvane_text({""}), {1, std::nullopt, P::MissingVersionHeader}},
      {servers("a 1 p q 0 0 0 c"), {2, std::nullopt, P::FieldCount, 8}},
      {servers(" a 1 p q 0 0 0 c \"\""), {2, F::Host, P::NotGraphicAscii}},
      {servers(host254 + " 1 p q 0 0 0 c \"\""), {2, F::Host, P::TooLong}},
      {servers("a 0 p q 0 0 0 c \"\""), {2, F::Port, P::OutOfRange}},
      {servers("a 65536 p q 0 0 0 c \"\""), {2, F::Port, P::OutOfRange}},
      {servers("a 99999999999999999999 p q 0 0 0 c \"\""), {2, F::Port, P::OutOfRange}},
      {servers("a +1 p q 0 0 0 c \"\""), {2, F::Port, P::NotDecimal}},
      {servers("a 1 \"\" q 0 0 0 c \"\""), {2, F::MyPassword, P::Empty}},
      {servers("a 1 p " + password1025 + " 0 0 0 c \"\""), {2, F::RemotePassword, P::TooLong}},
      {servers("a 1 p q 2 0 0 c \"\""), {2, F::Authentication, P::NotZeroOrOne}},
      {servers("a 1 p q 0 1 0 c \"\""), {2, F::Compression, P::FastestCompression}},
      {servers("a 1 p q 0 00 0 c \"\""), {2, F::Compression, P::UnknownCompression}},
      {servers("a 1 p q 0 4 0 c \"\""), {2, F::Compression, P::UnknownCompression}},
      {servers("a 1 p q 0 0 35792 c \"\""), {2, F::Relink, P::OutOfRange}},
      {servers("a 1 p q 0 0 0 \"c\td\" \"\""), {2, F::Comment, P::ControlCharacter}},
      {"# Version 2\r\na 1 p q 0 0 0 \x81 \"\"\r\n", {2, F::Comment, P::NotCp932}},
      {servers("a 1 p q 0 0 0 c 01.2.3.4"), {2, F::ForcedIp, P::NotIpv4Address}},
      {tolvane_text({"# Version 2", "A 1 p q 0 0 0 c \"\"", "a 2 p q 0 0 0 c \"\""}),
       {3, F::Host, P::DuplicateHost, 0, 2}},
      {"# Version 2\r\na 1 p q 0 0 0 c \"\"\n", {2, std::nullopt, P::BareLineFeed}},
  };
  for (const auto& c : cases) {
    const auto read = read_servers_file(c.bytes);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
  }
}

TEST(TolvaneServersFile, DisplaysLineFieldAndProblemWithoutPasswords) {
  EXPECT_EQ(describe(TolvaneServersError{4, F::Port, P::OutOfRange}), "Tolvane servers line 4 (port) is out of range");
  EXPECT_EQ(describe(TolvaneServersError{std::nullopt, std::nullopt, P::MissingVersionHeader}),
            "Tolvane servers does not start with '# Version 2'");
  EXPECT_EQ(describe(TolvaneServersError{3, F::Host, P::DuplicateHost, 0, 2}),
            "Tolvane servers line 3 (host) repeats the host of line 2");
  const auto read = read_servers_file(servers("a 1 secretpw q 0 1 0 c \"\""));
  ASSERT_FALSE(read);
  EXPECT_EQ(describe(read.error()).find("secretpw"), std::string::npos);
}

TEST(TolvaneServersFile, ReadsRecordsWithRelinkIntervals) {
  struct Case {
    std::string_view relink;
    std::optional<std::uint32_t> seconds;
  };
  const Case cases[] = {{"0", std::nullopt}, {"1", 60}, {"60", 3600}, {"61", 61}, {"35791", 35791}};
  for (const auto& c : cases) {
    const auto read = read_servers_file(servers("Peer.Example 8888 mine theirs 1 3 " + std::string(c.relink) +
                                                " \"a comment\" 10.1.2.3"));
    ASSERT_TRUE(read) << c.relink;
    ASSERT_EQ(read->size(), 1u);
    const auto& server = read->front();
    EXPECT_EQ(server.relink_seconds, c.seconds) << c.relink;
    EXPECT_EQ(server.host, "peer.example");
    EXPECT_EQ(server.port, 8888);
    EXPECT_EQ(server.my_password, "mine");
    EXPECT_EQ(server.remote_password, "theirs");
    EXPECT_TRUE(server.authentication);
    EXPECT_EQ(server.compression, LinkCompression::Max);
    EXPECT_EQ(server.comment, "a comment");
    EXPECT_EQ(server.forced_ip, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(server.line, 2u);
  }
  const auto only_header = read_servers_file(tolvane_text({"# Version 2"}));
  ASSERT_TRUE(only_header);
  EXPECT_TRUE(only_header->empty());
  const auto auto_mode = read_servers_file(servers("a 1 p q 0 2 0 c \"\""));
  ASSERT_TRUE(auto_mode);
  EXPECT_EQ(auto_mode->front().compression, LinkCompression::Auto);
  EXPECT_FALSE(auto_mode->front().forced_ip);
}

TEST(TolvaneServersFile, ServerNamedLikeThisOneIsFound) {
  const auto read = read_servers_file(servers("nap.example 1 p q 0 0 0 c \"\""));
  ASSERT_TRUE(read);
  EXPECT_EQ(find_server_named_like(*read, "NAP.Example"),
            (TolvaneServersError{2, F::Host, P::SameAsServerName}));
  EXPECT_FALSE(find_server_named_like(*read, "other.example"));
}

}  // namespace
}  // namespace brellix::import
