#include "import/tolvane_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <span>
#include <limits>
#include <map>
#include <set>

#include "support/crypto.h"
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

// Builds the request's document while it is read, except for the arrays
// of byte values under "files", which go straight into byte vectors (a
// file's bytes are never held as a tree). Refuses repeated members and
// nesting past the limit.
class RequestSax {
 public:
  // Every byte value takes at least two characters: half the text bounds a
  // file's bytes. Reserving it once avoids the copies of a growing vector;
  // pages never written take no memory.
  explicit RequestSax(std::uint64_t text_size) : reserve_(static_cast<std::size_t>(text_size / 2 + 1)) {}

  Json root;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  bool failed = false;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool b) { return value(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return !collecting_ && value(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (collecting_) {
      if (n > 255) return fail();
      bytes_.push_back(static_cast<std::uint8_t>(n));
      return true;
    }
    return value(Json(n));
  }
  bool number_float(Json::number_float_t f, const Json::string_t&) { return !collecting_ && value(Json(f)); }
  bool string(Json::string_t& text) { return !collecting_ && value(Json(std::move(text))); }
  bool binary(Json::binary_t&) { return fail(); }
  bool start_object(std::size_t) {
    if (collecting_ || !open_container(Json::object())) return fail();
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& text) {
    if (keys_.empty() || !keys_.back().insert(text).second) return fail();
    key_ = std::move(text);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (collecting_) return fail();
    if (!stack_.empty() && stack_.back() == files_ && stack_.size() == 2) {
      collecting_ = true;
      bytes_ = {};
      bytes_.reserve(reserve_);
      return true;
    }
    return open_container(Json::array()) || fail();
  }
  bool end_array() {
    if (collecting_) {
      collecting_ = false;
      files.insert_or_assign(key_, std::move(bytes_));
      bytes_ = {};
      (*stack_.back())[key_] = nullptr;  // a placeholder: the member exists
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

 private:
  bool fail() {
    failed = true;
    return false;
  }
  // Places a value in the container being read.
  Json* place(Json item) {
    if (stack_.empty()) {
      root = std::move(item);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(item));
      return &parent.back();
    }
    parent[key_] = std::move(item);
    return &parent[key_];
  }
  bool value(Json item) {
    place(std::move(item));
    return true;
  }
  bool open_container(Json container) {
    if (stack_.size() >= kMaxNesting) return false;
    const bool files_member = stack_.size() == 1 && key_ == "files" && container.is_object();
    Json* placed = place(std::move(container));
    if (files_member) files_ = placed;
    stack_.push_back(placed);
    return true;
  }

  std::vector<Json*> stack_;
  std::vector<std::set<std::string, std::less<>>> keys_;
  std::string key_;
  Json* files_ = nullptr;
  bool collecting_ = false;
  std::vector<std::uint8_t> bytes_;
  std::size_t reserve_ = 0;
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

// The sealed bytes are let go before the text is made: a file is held at
// most twice while it opens.
std::optional<std::string> open_sealed(const persistence::ApplicationCipher& cipher,
                                       std::vector<std::uint8_t> sealed) {
  auto opened = persistence::decrypt_with_application_secret(cipher, sealed);
  std::vector<std::uint8_t>().swap(sealed);
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  OPENSSL_cleanse(opened->data(), opened->size());
  return text;
}

}  // namespace

std::filesystem::path restart_request_path(const std::filesystem::path& data_root) {
  return data_root / "state" / "tolvane-import-request.json";
}

std::expected<void, ImportIssue> encode_restart_request_to(const RestartRequest& request,
                                                          const persistence::ApplicationCipher& cipher,
                                                          const RequestSink& sink) {
  // Written out in pieces of about a mebibyte: a file's text is never
  // held whole.
  std::string out;
  bool ok = true;
  const auto flush = [&](bool always) {
    if (ok && (always || out.size() >= (1u << 20))) {
      ok = sink(out);
      out.clear();
    }
  };
  out = "{\"version\":" + std::to_string(request.version) + ",\"targets\":";
  Json targets = Json::array();
  for (const auto target : request.targets) targets.push_back(target_word(target));
  out += targets.dump();
  out += ",\"channels\":";
  out += request.channels ? Json(*request.channels).dump() : std::string("null");
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [name, bytes] : request.files) {
    // Sealed as a stored secret is (nonce, ciphertext, tag); the two parts
    // are written one after the other rather than copied into one.
    std::array<std::uint8_t, support::kAesGcmNonceSize> nonce{};
    if (!support::fill_random(nonce)) return request_format();
    auto sealed = support::aes256gcm_seal(cipher.key(), nonce, bytes_of(bytes));
    if (!sealed) return request_format();
    if (!first) out += ',';
    first = false;
    out += Json(name).dump();
    out += ":[";
    bool first_byte = true;
    for (const auto part : {std::span<const std::uint8_t>(nonce), std::span<const std::uint8_t>(*sealed)}) {
      for (const auto byte : part) {
        if (!first_byte) out += ',';
        first_byte = false;
        out += std::to_string(byte);
        flush(false);
      }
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
    flush(false);
  }
  const auto fingerprint = fingerprint_json(request.confirmed);
  out += "}},\"confirmed\":{\"settings\":" + fingerprint[0].dump() + ",\"users\":" + fingerprint[1].dump() +
         ",\"notImportedUsers\":" + fingerprint[2].dump() + ",\"bans\":" + fingerprint[3].dump() +
         ",\"channels\":" + fingerprint[4].dump() + ",\"links\":" + fingerprint[5].dump() + "}";
  out += ",\"actor\":" + Json(request.actor).dump() + "}";
  flush(true);
  if (!ok) return request_io();
  return {};
}

namespace {

std::expected<RestartRequest, ImportIssue> request_of(RequestSax& sax, const persistence::ApplicationCipher& cipher) {
  Json& document = sax.root;
  if (sax.failed || !document.is_object()) return request_format();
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
    auto sealed = sax.files.find(name);
    if (!value.is_null() || sealed == sax.files.end()) return request_format();
    auto opened = open_sealed(cipher, std::move(sealed->second));
    sax.files.erase(sealed);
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
    auto stored = open_sealed(cipher, std::move(*sealed));
    if (!stored) return request_format();
    request.passwords.insert_or_assign(*line, PreparedPassword(std::move(*stored), value["hash"].get<std::string>()));
  }
  auto confirmed = fingerprint_of(document["confirmed"]);
  if (!confirmed || !document["actor"].is_string()) return request_format();
  request.confirmed = std::move(*confirmed);
  request.actor = document["actor"].get<std::string>();
  return request;
}

template <typename Input>
std::expected<RestartRequest, ImportIssue> decode_from(Input&& input, std::uint64_t text_size,
                                                       const persistence::ApplicationCipher& cipher) {
  RequestSax sax(text_size);
  try {
    if (!Json::sax_parse(std::forward<Input>(input), &sax) || sax.failed) return request_format();
  } catch (const std::exception&) {
    return request_format();
  }
  return request_of(sax, cipher);
}

}  // namespace

std::expected<RestartRequest, ImportIssue> decode_restart_request(std::FILE* file,
                                                                  const persistence::ApplicationCipher& cipher) {
  struct stat info {};
  const auto size = ::fstat(::fileno(file), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return decode_from(file, std::min<std::uint64_t>(size, kMaxRestartRequestBytes), cipher);
}

std::expected<void, ImportIssue> write_staged_import_request(const std::filesystem::path& data_root,
                                                             const RestartRequest& request,
                                                             const persistence::ApplicationCipher& cipher) {
  if (auto clear = check_no_pending_restore(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  if (auto clear = check_no_rollback_copy(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  const auto path = restart_request_path(data_root);
  const auto temporary = std::filesystem::path(path.string() + ".tmp");
  std::error_code created;
  std::filesystem::create_directories(path.parent_path(), created);
  if (created) return request_io();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return request_io();
  bool written = ::fchmod(fd, 0600) == 0;
  auto encoded = encode_restart_request_to(request, cipher, [fd, &written](std::string_view rest) {
    while (written && !rest.empty()) {
      const auto count = ::write(fd, rest.data(), rest.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
    return written;
  });
  written = written && encoded && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    if (!encoded && encoded.error().kind == ImportIssueKind::RequestFormat) return std::unexpected(encoded.error());
    return request_io();
  }
  return {};
}

std::expected<std::optional<TakenRequest>, ImportIssue> take_restart_request(const std::filesystem::path& data_root) {
  const auto path = restart_request_path(data_root);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<TakenRequest>();
    return request_io();
  }
  struct stat info {};
  const bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::FILE* file = readable ? ::fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    ::close(fd);
    return request_io();
  }
  TakenRequest taken{std::unique_ptr<std::FILE, int (*)(std::FILE*)>(file, &std::fclose)};
  // Taken at most once, whatever follows: the name goes before the content
  // is used, which is read through the open handle.
  if (::unlink(path.c_str()) != 0) return request_io();
  if (static_cast<std::uint64_t>(info.st_size) > kMaxRestartRequestBytes) return request_format();
  return std::optional<TakenRequest>(std::move(taken));
}

}  // namespace brellix::import
