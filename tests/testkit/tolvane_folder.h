// A Tolvane data folder for tests, written from records: each file's lines
// are given as UTF-8 text and written in CP932 with CRLF line ends, the way
// that server keeps them. Files may also be given as raw bytes to show a
// fault (a bare line feed, a stray byte).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::testing {

// The lines in CP932, each ended by CRLF. A line that CP932 cannot carry is
// a fault of the test and aborts it.
std::string tolvane_text(const std::vector<std::string_view>& lines);

struct TolvaneUserFixture {
  std::string name;
  std::string password = "abcdefghijklmnop";  // the slavanap-encoded form
  int level = 1;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::string address = "10.0.0.1";
  std::int64_t last_seen = 1700000000;
  std::uint32_t state_bits = 0;
  std::int64_t points = 0;
};
// One Tolvane-layout line of 12 fields.
std::string tolvane_user_line(const TolvaneUserFixture& user);
// A users file: the version header, then the lines.
std::string tolvane_users_file(const std::vector<TolvaneUserFixture>& users);

class TolvaneFolderBuilder {
 public:
  // users, config and servers as the smallest readable files.
  TolvaneFolderBuilder();
  TolvaneFolderBuilder& file(std::string name, std::string bytes);
  TolvaneFolderBuilder& lines(std::string name, const std::vector<std::string_view>& text_lines);
  TolvaneFolderBuilder& without(const std::string& name);
  void write(const std::filesystem::path& folder) const;
  const std::map<std::string, std::string>& files() const { return files_; }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace brellix::testing
