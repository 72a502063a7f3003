#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "texts/ui_locale.h"
#include "texts/ui_locale_documents.h"

namespace brellix::texts {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One copy of the interface texts serves the bundle and the server: what
// the program embeds is the web interface's file, byte for byte.
TEST(EmbeddedUiBundle, TheEmbeddedTextsAreTheWebInterfaceLocaleFiles) {
  ASSERT_EQ(kEmbeddedUiDocuments.size(), 2u);
  for (const auto& document : kEmbeddedUiDocuments) {
    std::filesystem::path path(BRELLIX_WEB_LOCALES_DIR);
    path /= document.locale;
    path += ".json";
    const std::string file = read_file(path);
    ASSERT_FALSE(file.empty()) << document.locale;
    EXPECT_EQ(document.json, file) << document.locale;
  }
  // The keys the server renders itself keep their texts.
  EXPECT_EQ(ui_text("en", UiTextKey::TrayExit), "Exit");
  EXPECT_EQ(ui_text("ja", UiTextKey::LocaleNativeName), "日本語");
}

}  // namespace
}  // namespace brellix::texts
