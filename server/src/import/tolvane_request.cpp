#include "import/tolvane_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "support/text_codec.h"

namespace brellix::import {

namespace {

using Json = nlohmann::json;
using Issue = std::unexpected<ImportIssue>;

constexpr std::size_t kMaxNesting = 127;

Issue request_format() { return Issue(ImportIssue::of(ImportIssueKind::RequestFormat)); }
Issue request_io() { return Issue(ImportIssue::of(ImportIssueKind::RequestIo)); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Deeper than the limit, counted over brackets outside strings.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The DOM keeps the last of two equal keys; the reader refuses them.
struct DuplicateWatch {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  }
};

bool has_only(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const auto name : keys) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<std::uint64_t> unsigned_of(const Json& value, std::uint64_t limit) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > limit) return std::nullopt;
  return number;
}

Json fingerprint_json(const Fingerprint& fingerprint) {
  Json users = Json::array();
  for (const auto& [name, level] : fingerprint.users) users.push_back(Json::array({name, level}));
  // The members in their fixed order, not the byte order of the keys.
  return Json::array({fingerprint.settings, users, fingerprint.not_imported_users, fingerprint.bans,
                      fingerprint.channels, fingerprint.links});
}

std::optional<Fingerprint> fingerprint_of(const Json& value) {
  if (!value.is_object() ||
      !has_only(value, {"settings", "users", "notImportedUsers", "bans", "channels", "links"}) || value.size() != 6) {
    return std::nullopt;
  }
  Fingerprint fingerprint;
  auto settings = string_list(value["settings"]);
  auto bans = string_list(value["bans"]);
  auto channels = string_list(value["channels"]);
  auto links = string_list(value["links"]);
  if (!settings || !bans || !channels || !links) return std::nullopt;
  fingerprint.settings = std::move(*settings);
  fingerprint.bans = std::move(*bans);
  fingerprint.channels = std::move(*channels);
  fingerprint.links = std::move(*links);
  const auto& users = value["users"];
  if (!users.is_array()) return std::nullopt;
  for (const auto& pair : users) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return std::nullopt;
    const auto level = unsigned_of(pair[1], 255);
    if (!level) return std::nullopt;
    fingerprint.users.emplace_back(pair[0].get<std::string>(), static_cast<std::uint8_t>(*level));
  }
  const auto& lines = value["notImportedUsers"];
  if (!lines.is_array()) return std::nullopt;
  for (const auto& line : lines) {
    const auto number = unsigned_of(line, std::numeric_limits<std::uint64_t>::max());
    if (!number) return std::nullopt;
    fingerprint.not_imported_users.push_back(*number);
  }
  return fingerprint;
}

// Unsigned decimal without sign, blank or leading zero, within 64 bits.
std::optional<std::uint64_t> line_key(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> open_sealed(const persistence::ApplicationCipher& cipher,
                                       std::span<const std::uint8_t> sealed) {
  auto opened = persistence::decrypt_with_application_secret(cipher, sealed);
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  OPENSSL_cleanse(opened->data(), opened->size());
  return text;
}

}  // namespace

std::filesystem::path restart_request_path(const std::filesystem::path& data_root) {
  return data_root / "state" / "tolvane-import-request.json";
}

std::expected<std::string, ImportIssue> encode_restart_request(const RestartRequest& request,
                                                               const persistence::ApplicationCipher& cipher) {
  std::string out = "{\"version\":" + std::to_string(request.version) + ",\"targets\":";
  Json targets = Json::array();
  for (const auto target : request.targets) targets.push_back(target_word(target));
  out += targets.dump();
  out += ",\"channels\":";
  out += request.channels ? Json(*request.channels).dump() : std::string("null");
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [name, bytes] : request.files) {
    auto sealed = persistence::encrypt_with_application_secret(cipher, bytes_of(bytes));
    if (!sealed) return request_format();
    if (!first) out += ',';
    first = false;
    out += Json(name).dump();
    out += ":[";
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string((*sealed)[i]);
    }
    out += ']';
  }
  out += "},\"passwords\":{\"by_line\":{";
  first = true;
  for (const auto& [line, password] : request.passwords) {
    auto sealed = persistence::encrypt_with_application_secret(cipher, bytes_of(password.stored));
    if (!sealed) return request_format();
    if (!first) out += ',';
    first = false;
    out += "\"" + std::to_string(line) + "\":{\"stored\":\"" + support::hex_encode(*sealed) +
           "\",\"hash\":" + Json(password.hash).dump() + "}";
  }
  const auto fingerprint = fingerprint_json(request.confirmed);
  out += "}},\"confirmed\":{\"settings\":" + fingerprint[0].dump() + ",\"users\":" + fingerprint[1].dump() +
         ",\"notImportedUsers\":" + fingerprint[2].dump() + ",\"bans\":" + fingerprint[3].dump() +
         ",\"channels\":" + fingerprint[4].dump() + ",\"links\":" + fingerprint[5].dump() + "}";
  out += ",\"actor\":" + Json(request.actor).dump() + "}";
  return out;
}

std::expected<RestartRequest, ImportIssue> decode_restart_request(std::string_view text,
                                                                  const persistence::ApplicationCipher& cipher) {
  if (text.size() > kMaxRestartRequestBytes || nests_too_deep(text)) return request_format();
  DuplicateWatch watch;
  Json document = Json::parse(text.begin(), text.end(), std::ref(watch), false);
  if (document.is_discarded() || watch.duplicate || !document.is_object()) return request_format();
  if (!has_only(document, {"version", "targets", "channels", "files", "passwords", "confirmed", "actor"})) {
    return request_format();
  }
  for (const auto* key : {"version", "targets", "files", "passwords", "confirmed", "actor"}) {
    if (!document.contains(key)) return request_format();
  }
  RestartRequest request;
  const auto version = unsigned_of(document["version"], std::numeric_limits<std::uint32_t>::max());
  if (!version) return request_format();
  request.version = static_cast<std::uint32_t>(*version);
  auto targets = string_list(document["targets"]);
  if (!targets) return request_format();
  for (const auto& word : *targets) {
    const auto target = parse_target_word(word);
    if (!target) return request_format();
    request.targets.insert(*target);
  }
  if (document.contains("channels") && !document["channels"].is_null()) {
    auto channels = string_list(document["channels"]);
    if (!channels) return request_format();
    request.channels.emplace(channels->begin(), channels->end());
  }
  const auto& files = document["files"];
  if (!files.is_object()) return request_format();
  for (const auto& [name, value] : files.items()) {
    if (!value.is_array()) return request_format();
    std::vector<std::uint8_t> sealed;
    sealed.reserve(value.size());
    for (const auto& byte : value) {
      const auto number = unsigned_of(byte, 255);
      if (!number) return request_format();
      sealed.push_back(static_cast<std::uint8_t>(*number));
    }
    auto opened = open_sealed(cipher, sealed);
    if (!opened) return request_format();
    request.files.insert_or_assign(name, std::move(*opened));
  }
  const auto& passwords = document["passwords"];
  if (!passwords.is_object() || passwords.size() != 1 || !passwords.contains("by_line") ||
      !passwords["by_line"].is_object()) {
    return request_format();
  }
  for (const auto& [key, value] : passwords["by_line"].items()) {
    const auto line = line_key(key);
    if (!line || !value.is_object() || value.size() != 2 || !has_only(value, {"stored", "hash"}) ||
        !value["stored"].is_string() || !value["hash"].is_string()) {
      return request_format();
    }
    auto sealed = support::hex_decode(value["stored"].get<std::string>());
    if (!sealed) return request_format();
    auto stored = open_sealed(cipher, *sealed);
    if (!stored) return request_format();
    request.passwords.insert_or_assign(*line, PreparedPassword(std::move(*stored), value["hash"].get<std::string>()));
  }
  auto confirmed = fingerprint_of(document["confirmed"]);
  if (!confirmed || !document["actor"].is_string()) return request_format();
  request.confirmed = std::move(*confirmed);
  request.actor = document["actor"].get<std::string>();
  return request;
}

std::expected<void, ImportIssue> write_staged_import_request(const std::filesystem::path& data_root,
                                                             const RestartRequest& request,
                                                             const persistence::ApplicationCipher& cipher) {
  if (auto clear = check_no_pending_restore(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  if (auto clear = check_no_rollback_copy(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  auto text = encode_restart_request(request, cipher);
  if (!text) return std::unexpected(text.error());
  const auto path = restart_request_path(data_root);
  const auto temporary = std::filesystem::path(path.string() + ".tmp");
  std::error_code created;
  std::filesystem::create_directories(path.parent_path(), created);
  if (created) return request_io();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return request_io();
  bool written = ::fchmod(fd, 0600) == 0;
  std::string_view rest = *text;
  while (written && !rest.empty()) {
    const auto count = ::write(fd, rest.data(), rest.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return request_io();
  }
  return {};
}

std::expected<std::optional<std::string>, ImportIssue> take_restart_request(const std::filesystem::path& data_root) {
  const auto path = restart_request_path(data_root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return request_io();
  }
  struct stat info {};
  bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const bool oversized = readable && static_cast<std::uint64_t>(info.st_size) > kMaxRestartRequestBytes;
  std::string bytes;
  if (readable && !oversized) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (readable) {
      if (done == bytes.size()) bytes.resize(bytes.size() + 4096);
      const auto count = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) readable = false;
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
      if (done > kMaxRestartRequestBytes) break;
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!readable) return request_io();
  // Taken at most once, whatever follows.
  if (::unlink(path.c_str()) != 0) return request_io();
  if (oversized || bytes.size() > kMaxRestartRequestBytes) return request_format();
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace brellix::import
