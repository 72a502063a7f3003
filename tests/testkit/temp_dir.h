// A fresh temporary folder for one test (a data root, a log folder), removed
// with everything in it when the object goes away. Not shared across threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brellix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brellix::testing
