// The linked-server store of main.sqlite: the
// `LinkedServerRepository`, its error, the hostname and LAN-address rules,
// and the operations on the `linked_servers` rows with both link passwords
// encrypted under the application secret. The link settings row, the
// runtime configuration and the administration listing are in the
// neighbouring headers of this folder.
// Every operation is blocking and opens its own connection (unless it is
// given one): run it on the blocking pool, never on a network task. The
// repository is a small value, copied freely into blocking jobs.
// Secrets: clear passwords handed in are only read; clear passwords handed
// out are `WipedBytes`, overwritten with zeros when released; nothing here
// logs a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/main_database.h"
#include "persistence/sqlite.h"
#include "runtime/watch.h"
#include "settings/store/legacy_config_vars.h"

namespace brellix::links {

using settings::LinkSettings;

// Holds clear secret bytes and overwrites them with zeros when released
// (destroyed, assigned over or moved from).
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  WipedBytes(const WipedBytes& other) : bytes_(other.bytes_) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  WipedBytes& operator=(const WipedBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  ~WipedBytes() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool operator==(const WipedBytes& other) const { return bytes_ == other.bytes_; }
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

enum class LinkedServerErrorKind : std::uint8_t {
  Storage,
  InvalidInput,
  InvalidStored,
  AlreadyExists,
  NotFound,
  RegisteredAsGuild,
};

struct LinkedServerError {
  LinkedServerErrorKind kind = LinkedServerErrorKind::Storage;
  persistence::PersistenceError storage;  // Storage only

  static LinkedServerError of(LinkedServerErrorKind kind) { return LinkedServerError{kind, {}}; }
  static LinkedServerError from(persistence::PersistenceError error) {
    return LinkedServerError{LinkedServerErrorKind::Storage, std::move(error)};
  }
  bool is(LinkedServerErrorKind k) const { return kind == k; }
};

// "linked-server storage failed", "linked-server settings are invalid",
// "stored linked-server settings are invalid", "linked server already
// exists", "linked server does not exist", "the server is registered as a
// guild peer".
std::string_view describe(const LinkedServerError& error);

template <typename T>
using LinkedServerResult = std::expected<T, LinkedServerError>;

enum class AuthMode : std::uint8_t { Resolve, Password };
enum class CompressionMode : std::uint8_t { None = 0, Max = 1, Auto = 2 };
// "resolve" / "password"; "none" / "max" / "auto".
std::string_view auth_mode_text(AuthMode mode);
std::string_view compression_mode_text(CompressionMode mode);
std::optional<AuthMode> parse_auth_mode(std::string_view text);
std::optional<CompressionMode> parse_compression_mode(std::string_view text);

// The published link settings: a single-value cell whose version grows with
// every publication; subscribers (`subscribe()`) are woken and read the
// latest record.
using LinkSettingsPublisher = runtime::WatchSender<LinkSettings>;

// The values a new database holds and the server runs with when the row
// cannot be loaded: meta ports [8875], no limit of direct links, hub mode
// off, bans and registered accounts synchronised, redirection off, remote
// users accepted, blocks not synchronised.
LinkSettings default_link_settings();
// A publisher holding `initial`.
std::shared_ptr<LinkSettingsPublisher> make_link_settings_publisher(LinkSettings initial);

struct LinkedServerRepository {
  persistence::MainDatabase database;
  // Present in the running server; absent where only the database is edited.
  std::shared_ptr<LinkSettingsPublisher> publisher;
};

struct NewLinkedServer {
  std::optional<std::string_view> lan_override_ip;
  std::string_view hostname;
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> remote_password;
  std::string_view comment;
  std::int64_t reconnect_seconds = 60;
  std::uint16_t port = 0;
  CompressionMode compression_mode = CompressionMode::Auto;
  bool enabled = true;
  AuthMode auth_mode = AuthMode::Password;
  bool auto_reconnect = true;
  bool redirect_target = true;
};

struct LinkedServerUpdate {
  std::optional<std::span<const std::uint8_t>> password;         // absent: keep
  std::optional<std::span<const std::uint8_t>> remote_password;  // absent: keep
  std::optional<std::string_view> lan_override_ip;               // absent or blank: clear
  std::string_view hostname;
  std::string_view comment;
  std::int64_t reconnect_seconds = 60;
  std::uint16_t port = 0;
  std::optional<AuthMode> auth_mode;  // absent: keep
  CompressionMode compression_mode = CompressionMode::Auto;
  std::optional<bool> redirect_target;  // absent: keep
  bool enabled = true;
  bool auto_reconnect = true;
};

struct LinkTarget {
  std::string hostname;
  std::optional<std::string> lan_override_ip;
  std::string key;
  std::chrono::seconds reconnect_interval{60};
  std::uint16_t port = 0;
  AuthMode auth_mode = AuthMode::Password;
  bool auto_reconnect = true;
  bool redirect_target = true;
  CompressionMode compression_mode = CompressionMode::Auto;
  bool operator==(const LinkTarget&) const = default;
};

// --- Checks and key builders (pure) ---

// Trimmed of Unicode white space, 1 to 253 bytes, no white space, control
// character or double quote inside, ASCII letters lower-cased; nullopt when
// not acceptable.
std::optional<std::string> normalize_link_hostname(std::string_view text);
// Absent or blank: absent. Otherwise the trimmed text must be an IPv4 or
// IPv6 address; answers its canonical text, or InvalidInput.
LinkedServerResult<std::optional<std::string>> parse_lan_override_ip(std::optional<std::string_view> value);
// For values read back: NULL is absent; anything else must be exactly its own
// canonical text, else InvalidStored.
LinkedServerResult<std::optional<std::string>> check_stored_lan_override_ip(
    const std::optional<std::string>& value);
// "[" + hostname + "]:" + port.
std::string link_endpoint_key(std::string_view hostname, std::uint16_t port);
// ASCII-lower-cased trimmed hostname + ":" + port (the import's match key).
std::string linked_server_import_key(std::string_view hostname, std::uint16_t port);

// The import's check of a name a linked server is known by (user and
// channel names of the Tolvane import): a control character (below U+0020,
// U+007F to U+009F) first, then a double quote, then a character CP932
// cannot encode; text that is not UTF-8 is NotCp932.
enum class LinkNameCheck : std::uint8_t { Acceptable, ControlCharacter, DoubleQuote, NotCp932 };
LinkNameCheck check_link_name_text(std::string_view text);

// --- Repository operations (blocking) ---

// `network_build_19`: true writes "19" (administration), false "18" (import).
LinkedServerResult<void> add_linked_server(const LinkedServerRepository& repo, const NewLinkedServer& server,
                                           bool network_build_19);
LinkedServerResult<void> update_linked_server(const LinkedServerRepository& repo, const LinkedServerUpdate& update);
LinkedServerResult<void> delete_linked_server(const LinkedServerRepository& repo, std::string_view hostname,
                                              std::uint16_t port);
LinkedServerResult<std::uint64_t> count_linked_servers(const LinkedServerRepository& repo);
// `spec` is a hostname, optionally ":" and a port; without a port the
// hostname's lowest port. Disabled rows are found too.
LinkedServerResult<std::optional<LinkTarget>> find_linked_server(const LinkedServerRepository& repo,
                                                                 std::string_view spec);
// The clear link password (`remote` false) or remote password; nullopt on
// any failure. The hostname is bound as given.
std::optional<WipedBytes> load_link_password(const LinkedServerRepository& repo, bool remote,
                                             std::string_view hostname, std::uint16_t port);
// One stored value for every row, in one transaction; remote passwords are
// not touched. Zero rows is success.
LinkedServerResult<void> set_all_link_passwords(const LinkedServerRepository& repo,
                                                std::span<const std::uint8_t> password);
// Stores the alias a peer reported on every row of the hostname; an alias
// over 253 bytes or holding NUL, LF or CR is ignored. A failed statement
// writes "BRELLIX_SERVER_LINK_DEGRADED error_id=alias-write".
void write_link_alias(const LinkedServerRepository& repo, std::string_view hostname, std::string_view alias);

// On the caller's connection: RegisteredAsGuild when a guild peer has the
// (normalised) hostname.
LinkedServerResult<void> ensure_not_guild_peer(persistence::Connection& connection, std::string_view hostname);

}  // namespace brellix::links
