#include "testkit/tolvane_folder.h"

#include <cstdlib>
#include <fstream>

#include "encoding/cp932.h"

namespace brellix::testing {

std::string tolvane_text(const std::vector<std::string_view>& lines) {
  std::string bytes;
  for (const auto line : lines) {
    auto encoded = encoding::encode_cp932(line);
    if (!encoded) std::abort();
    bytes += *encoded;
    bytes += "\r\n";
  }
  return bytes;
}

std::string tolvane_user_line(const TolvaneUserFixture& user) {
  return user.name + " " + user.password + " " + std::to_string(user.level) + " " + std::to_string(user.downloads) +
         " " + std::to_string(user.uploads) + " " + user.address + " " + std::to_string(user.last_seen) + " " +
         std::to_string(user.state_bits) + " " + std::to_string(user.points) + " 0 0 0";
}

std::string tolvane_users_file(const std::vector<TolvaneUserFixture>& users) {
  std::vector<std::string> lines{"# version 3"};
  for (const auto& user : users) lines.push_back(tolvane_user_line(user));
  return tolvane_text(std::vector<std::string_view>(lines.begin(), lines.end()));
}

TolvaneFolderBuilder::TolvaneFolderBuilder() {
  files_["users"] = tolvane_text({"# version 3"});
  files_["config"] = tolvane_text({"[Server]", "ReportHost=tolvane.example"});
  files_["servers"] = tolvane_text({"# Version 2"});
}

TolvaneFolderBuilder& TolvaneFolderBuilder::file(std::string name, std::string bytes) {
  files_[std::move(name)] = std::move(bytes);
  return *this;
}

TolvaneFolderBuilder& TolvaneFolderBuilder::lines(std::string name, const std::vector<std::string_view>& text_lines) {
  return file(std::move(name), tolvane_text(text_lines));
}

TolvaneFolderBuilder& TolvaneFolderBuilder::without(const std::string& name) {
  files_.erase(name);
  return *this;
}

void TolvaneFolderBuilder::write(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : files_) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace brellix::testing
