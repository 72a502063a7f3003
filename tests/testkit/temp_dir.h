// A fresh temporary folder for one test (a data root, a log folder), removed
// with everything in it when the object goes away. Not shared across threads.
#pragma once

#include <filesystem>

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

}  // namespace brellix::testing
