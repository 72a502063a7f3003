// The staged restart request as one text, for tests: written by the server's
// own piecewise writer and read back through its file reader (the text goes
// through a temporary file, as the request does on disk).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "import/tolvane_request.h"

namespace brellix::testing {

inline std::expected<std::string, import::ImportIssue> encode_request_text(
    const import::RestartRequest& request, const persistence::ApplicationCipher& cipher) {
  std::string text;
  auto written = import::encode_restart_request_to(request, cipher, [&text](std::string_view piece) {
    text += piece;
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return text;
}

inline std::expected<import::RestartRequest, import::ImportIssue> decode_request_text(
    std::string_view text, const persistence::ApplicationCipher& cipher) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
    std::abort();  // the test's own temporary file failed
  }
  std::rewind(file.get());
  return import::decode_restart_request(file.get(), cipher);
}

}  // namespace brellix::testing
