#include "texts/language_pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"
#include "texts/ui_text_documents.h"

namespace brellix::texts {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr auto kEn = ProtocolLocale::En;

class LanguagePackTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path() / "languages"); }
  void TearDown() override { install_override_table(nullptr); }

  void write_pack(std::string_view name, std::string_view text) {
    write_file(root_.path() / "languages" / (std::string(name) + ".lng"), text);
  }
  LanguagePackLoad load(std::string_view name) {
    return load_language_pack(root_.path(), name, reference_);
  }

  TempDir root_;
  const PackEntries reference_ = builtin_text_map();
};

TEST_F(LanguagePackTest, NamesAndPaths) {
  EXPECT_EQ(language_pack_path("/data", "fr-FR_2"),
            std::filesystem::path("/data/languages/fr-FR_2.lng"));
  for (std::string_view bad : {"", "a.b", "../x", "a b", "é", "a/b"}) {
    EXPECT_FALSE(language_pack_path("/data", bad)) << bad;
  }
  EXPECT_TRUE(is_valid_pack_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_pack_name(std::string(65, 'a')));
}

TEST_F(LanguagePackTest, ReferenceMapHoldsProtocolAndManagementKeys) {
  EXPECT_EQ(reference_.at({"Main", "RECONNECT"}), "reconnecting too fast");
  EXPECT_EQ(reference_.at({"Channels", "INVITE_ALIAS"}), "");
  EXPECT_EQ(reference_.at({"Management", "tray.exit"}), "Exit");
  EXPECT_EQ(reference_.size(), kKeyCount + builtin_ui_document("en")->size());
}

TEST_F(LanguagePackTest, StatusOfMissingAndBadPacks) {
  write_pack("good", "[Main]\nRECONNECT=slow\n");
  EXPECT_EQ(load("").status, PackStatus::NotConfigured);
  EXPECT_EQ(load(" \t\u3000").status, PackStatus::NotConfigured);
  EXPECT_EQ(load("  good  ").status, PackStatus::Loaded);
  EXPECT_EQ(load("missing").status, PackStatus::NotFound);
  EXPECT_EQ(load(std::string(65, 'g')).status, PackStatus::NotFound);
  EXPECT_EQ(load("good.lng").status, PackStatus::NotFound);
  write_pack("latin1", "[Main]\nRECONNECT=caf\xE9\n");
  EXPECT_EQ(load("latin1").status, PackStatus::NotFound);
  std::filesystem::create_directories(root_.path() / "languages" / "dir.lng");
  EXPECT_EQ(load("dir").status, PackStatus::NotFound);
  EXPECT_EQ(pack_status_word(PackStatus::NotFound), "not_found");
}

TEST_F(LanguagePackTest, SizeLimitComesFromTheMetadata) {
  const std::string head = "[Main]\nRECONNECT=slow\n;";
  std::string exact = head + std::string(kMaxLanguagePackBytes - head.size(), 'x');
  ASSERT_EQ(exact.size(), kMaxLanguagePackBytes);
  write_pack("exact", exact);
  EXPECT_EQ(load("exact").status, PackStatus::Loaded);
  write_pack("over", exact + "x");
  EXPECT_EQ(load("over").status, PackStatus::NotFound);
}

TEST_F(LanguagePackTest, LineRules) {
  write_pack("rules",
             "\xEF\xBB\xBF"
             "RECONNECT=before any section\r\n"
             "[   ]\r\n"
             "RECONNECT=after an empty section\r\n"
             "[Main]\r\n"
             "  # comment\n"
             "; RECONNECT=comment\n"
             "RECONNECT = a = b \r\n"
             "RECONNECT=second wins not\n"
             "[Registered\n"
             " = no key\n"
             "UNDECODABLE_ARGUMENTS= done # not a comment\n"
             "[Channels]\n"
             "INVITE_ALIAS=\n"
             "[Stats]\n"
             "STATS_UPTIME_DAYS=  days  ");
  const auto result = load("rules");
  ASSERT_EQ(result.status, PackStatus::Loaded);
  EXPECT_EQ(result.accepted, (PackEntries{{{"Main", "RECONNECT"}, "a = b"},
                                          {{"Main", "UNDECODABLE_ARGUMENTS"}, "done # not a comment"},
                                          {{"Channels", "INVITE_ALIAS"}, ""},
                                          {{"Stats", "STATS_UPTIME_DAYS"}, "days"}}));
  EXPECT_TRUE(result.skipped.empty());
}

TEST_F(LanguagePackTest, EntriesAreValidatedAgainstTheReference) {
  write_pack("mixed",
             "[Main]\n"
             "OFFLINE2=away: {target}\n"
             "LEVEL1={server} {target} {level}\n"
             "ALTER_PASS_WALLOP={actor} {target} {extra}\n"
             "NOT_A_KEY=x\n"
             "[Management]\n"
             "tray.exit=Quit\n"
             "tray.exitDetail=bye\n"
             "no.such.key=x\n");
  const auto result = load("mixed");
  ASSERT_EQ(result.status, PackStatus::Loaded);
  EXPECT_EQ(result.accepted, (PackEntries{{{"Main", "OFFLINE2"}, "away: {target}"},
                                          {{"Management", "tray.exit"}, "Quit"}}));
  EXPECT_EQ(result.skipped,
            (std::vector<SkippedEntry>{
                {"Main", "ALTER_PASS_WALLOP", SkipReason::PlaceholderMismatch},
                {"Main", "LEVEL1", SkipReason::PlaceholderMismatch},
                {"Main", "NOT_A_KEY", SkipReason::UnknownKey},
                {"Management", "no.such.key", SkipReason::UnknownKey},
                {"Management", "tray.exitDetail", SkipReason::PlaceholderMismatch}}));
}

TEST_F(LanguagePackTest, ApplyInstallsRemovesAndReports) {
  write_pack(
      "pack",
      "[Main]\nOFFLINE2=away: {target}\nLEVEL1=bad\n[Management]\ntray.exit=Quit\nbogus=1\n");
  ::testing::internal::CaptureStderr();
  apply_protocol_language(root_.path(), " pack ");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "away: {target}");
  EXPECT_EQ(err,
            "BRELLIX_PROTOCOL_LANGUAGE installed=1\n"
            "BRELLIX_PROTOCOL_LANGUAGE_SKIPPED section=Main variable=LEVEL1 "
            "reason=placeholder_mismatch\n"
            "BRELLIX_PROTOCOL_LANGUAGE_SKIPPED section=Management variable=bogus "
            "reason=unknown_key\n");

  ::testing::internal::CaptureStderr();
  apply_protocol_language(root_.path(), "gone");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "BRELLIX_PROTOCOL_LANGUAGE result=not_found\n");
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "user {target} is not online");

  apply_protocol_language(root_.path(), "pack");
  ::testing::internal::CaptureStderr();
  apply_protocol_language(root_.path(), "   ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "user {target} is not online");
}

TEST_F(LanguagePackTest, TemplateRoundTrip) {
  const std::string text = write_language_template(reference_, "line one\r\nline two");
  EXPECT_TRUE(text.starts_with("; line one\n; line two\n\n[Admin]\n"));
  EXPECT_NE(text.find("\n\n[Management]\n"), std::string::npos);
  EXPECT_LT(text.find("[Admin]"), text.find("[Channels]"));
  EXPECT_LT(text.find("[Main]"), text.find("[Management]"));
  EXPECT_LT(text.find("[Management]"), text.find("[Registered]"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  write_pack("template", text);
  const auto result = load("template");
  ASSERT_EQ(result.status, PackStatus::Loaded);
  EXPECT_TRUE(result.skipped.empty());
  EXPECT_EQ(result.accepted.size(), reference_.size());
  ::testing::internal::CaptureStderr();
  apply_protocol_language(root_.path(), "template");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_PROTOCOL_LANGUAGE installed=539\n");
  for (const Key key : kAllKeys) {
    std::string expected(builtin_protocol_text(key, kEn));
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    while (!expected.empty() && expected.front() == ' ') expected.erase(expected.begin());
    EXPECT_EQ(lookup_protocol_text(key, kEn), expected) << key_name(key);
  }
}

TEST_F(LanguagePackTest, ProbeSeesNameAndFileStamp) {
  EXPECT_EQ(probe_language_pack(root_.path(), " none "), (LanguagePackProbe{"none", std::nullopt}));
  EXPECT_EQ(probe_language_pack(root_.path(), "bad.name"),
            (LanguagePackProbe{"bad.name", std::nullopt}));
  write_pack("p", "[Main]\n");
  const auto pack = root_.path() / "languages" / "p.lng";
  const auto first = probe_language_pack(root_.path(), "p");
  ASSERT_TRUE(first.stamp);
  EXPECT_EQ(probe_language_pack(root_.path(), " p"), first);
  const auto written = std::filesystem::last_write_time(pack);
  std::filesystem::last_write_time(pack, written + std::chrono::seconds(5));
  EXPECT_NE(probe_language_pack(root_.path(), "p"), first);

  // A file of the same size moved into place with the old time is still
  // another file.
  std::filesystem::last_write_time(pack, written);
  ASSERT_EQ(probe_language_pack(root_.path(), "p"), first);
  const auto staged = root_.path() / "p.staged";
  write_file(staged, "[Menu]\n");
  std::filesystem::last_write_time(staged, written);
  std::filesystem::rename(staged, pack);
  const auto replaced = probe_language_pack(root_.path(), "p");
  ASSERT_TRUE(replaced.stamp);
  EXPECT_EQ(replaced.stamp->modified_ns, first.stamp->modified_ns);
  EXPECT_NE(replaced, first);
}

}  // namespace
}  // namespace brellix::texts
