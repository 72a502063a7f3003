#include "admin/links/linked_server_routes.h"

#include <openssl/crypto.h>

#include <array>
#include <span>
#include <utility>
#include <variant>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "admin/links/redirect_settings.h"
#include "admin/settings/settings_page_values.h"
#include "links/store/link_settings.h"
#include "persistence/main_database.h"
#include "settings/json_text.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;
using links::LinkedServerError;
using links::LinkedServerErrorKind;

constexpr std::string_view kLinkedServersPath = "/api/v1/admin/linked-servers";
constexpr std::string_view kConnectPath = "/api/v1/admin/linked-servers/connect";
constexpr std::string_view kLinkSettingsPath = "/api/v1/admin/link-settings";
constexpr std::string_view kRedirectPath = "/api/v1/admin/settings/redirect";

constexpr std::array<std::string_view, 2> kAuthWords{"resolve", "password"};
constexpr std::array<std::string_view, 3> kCompressionWords{"none", "max", "auto"};

// Field order of both change documents.
enum ChangeField : std::size_t {
  kHostname, kPort, kEnabled, kPassword, kRemotePassword, kAuthentication, kLanOverrideIp, kCompressionMode,
  kAutoReconnect, kReconnectSeconds, kRedirectTarget, kComment,
};

constexpr std::array<FieldSpec, 12> kCreateFields{{
    {"hostname", FieldKind::Text, Presence::Required},
    {"port", FieldKind::U16, Presence::Required},
    {"enabled", FieldKind::Boolean, Presence::Required},
    {"password", FieldKind::Text, Presence::Required},
    {"remotePassword", FieldKind::Text, Presence::Optional},
    {"authentication", FieldKind::Word, Presence::Defaulted, kAuthWords},
    {"lanOverrideIp", FieldKind::Text, Presence::Optional},
    {"compressionMode", FieldKind::Word, Presence::Defaulted, kCompressionWords},
    {"autoReconnect", FieldKind::Boolean, Presence::Defaulted},
    {"reconnectSeconds", FieldKind::U64, Presence::Defaulted},
    {"redirectTarget", FieldKind::Boolean, Presence::Defaulted},
    {"comment", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kCreateDocument{"CreateLinkedServerRequest", kCreateFields};

constexpr std::array<FieldSpec, 12> kUpdateFields{{
    {"hostname", FieldKind::Text, Presence::Required},
    {"port", FieldKind::U16, Presence::Required},
    {"enabled", FieldKind::Boolean, Presence::Required},
    {"password", FieldKind::Text, Presence::Optional},
    {"remotePassword", FieldKind::Text, Presence::Optional},
    {"authentication", FieldKind::Word, Presence::Optional, kAuthWords},
    {"lanOverrideIp", FieldKind::Text, Presence::Optional},
    {"compressionMode", FieldKind::Word, Presence::Defaulted, kCompressionWords},
    {"autoReconnect", FieldKind::Boolean, Presence::Defaulted},
    {"reconnectSeconds", FieldKind::U64, Presence::Defaulted},
    {"redirectTarget", FieldKind::Boolean, Presence::Optional},
    {"comment", FieldKind::Text, Presence::Defaulted},
}};
constexpr documents::DocumentSpec kUpdateDocument{"UpdateLinkedServerRequest", kUpdateFields};

constexpr std::array<FieldSpec, 2> kEndpointFields{{
    {"hostname", FieldKind::Text, Presence::Required},
    {"port", FieldKind::U16, Presence::Required},
}};
constexpr documents::DocumentSpec kDeleteDocument{"DeleteLinkedServerRequest", kEndpointFields};
constexpr documents::DocumentSpec kConnectDocument{"ConnectLinkedServerRequest", kEndpointFields};

constexpr std::array<FieldSpec, 6> kLinkSettingsFields{{
    {"hubMode", FieldKind::Boolean, Presence::Required},
    {"syncBans", FieldKind::Boolean, Presence::Required},
    {"syncRegistered", FieldKind::Boolean, Presence::Required},
    {"acceptRemoteUsers", FieldKind::Boolean, Presence::Required},
    // Optional: null or absent reads as none, but the array form holds all six.
    {"syncBlocks", FieldKind::Boolean, Presence::Optional},
    {"maxDirectLinks", FieldKind::U32, Presence::Optional},
}};
constexpr documents::DocumentSpec kLinkSettingsDocument{"UpdateLinkRuntimeSettingsRequest", kLinkSettingsFields};

constexpr std::array<FieldSpec, 2> kRedirectFields{{
    {"redirectEnabled", FieldKind::Boolean, Presence::Required},
    {"redirectPorts", FieldKind::List, Presence::Required, {}, &append_element<std::uint16_t, read_u16_element>},
}};
constexpr documents::DocumentSpec kRedirectDocument{"RedirectSettingsDocument", kRedirectFields};

http::Response unavailable() { return error_response(503, "linked_servers_unavailable"); }
http::Response invalid_request() { return error_response(400, "invalid_request"); }

http::Response linked_server_error_response(const LinkedServerError& error) {
  switch (error.kind) {
    case LinkedServerErrorKind::InvalidInput:
      return error_response(400, "invalid_linked_server");
    case LinkedServerErrorKind::AlreadyExists:
      return error_response(409, "linked_server_exists");
    case LinkedServerErrorKind::NotFound:
      return error_response(404, "linked_server_not_found");
    case LinkedServerErrorKind::RegisteredAsGuild:
      return error_response(409, "registered_as_guild");
    case LinkedServerErrorKind::Storage:
    case LinkedServerErrorKind::InvalidStored:
      break;
  }
  return unavailable();
}

// Clear secrets of a request: overwritten when dropped.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  WipedText& operator=(WipedText&&) = delete;
  WipedText(const WipedText&) = delete;
  ~WipedText() { wipe(); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

 private:
  void wipe() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }
  std::string text_;
};

void wipe_body(http::Request& request) {
  if (!request.body.empty()) OPENSSL_cleanse(request.body.data(), request.body.size());
  request.body.clear();
}

std::optional<WipedText> take_secret(documents::ReadDocument& document, std::size_t index) {
  auto* text = std::get_if<std::string>(&document[index]);
  if (text == nullptr) return std::nullopt;
  WipedText taken(std::move(*text));
  OPENSSL_cleanse(text->data(), text->size());
  return taken;
}

std::uint64_t word_field_code(const documents::ReadDocument& document, std::size_t index, std::uint64_t absent) {
  return given_number_field(document, index).value_or(absent);
}

std::optional<std::string> given_text(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* text = std::get_if<std::string>(&document[index])) return *text;
  return std::nullopt;
}

// {"hostname","port","enabled","hasPassword","restartRequired"}.
std::string change_document(std::string_view hostname, std::uint16_t port, std::optional<bool> enabled,
                            bool has_password, bool restart_required) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("hostname");
  writer.string_value(hostname);
  writer.key("port");
  writer.unsigned_value(port);
  writer.key("enabled");
  if (enabled) {
    writer.bool_value(*enabled);
  } else {
    writer.null_value();
  }
  writer.key("hasPassword");
  writer.bool_value(has_password);
  writer.key("restartRequired");
  writer.bool_value(restart_required);
  writer.end_object();
  return writer.take();
}

std::string link_settings_document(const settings::LinkSettings& stored) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("hubMode");
  writer.bool_value(stored.hub_mode);
  writer.key("syncBans");
  writer.bool_value(stored.sync_bans);
  writer.key("syncRegistered");
  writer.bool_value(stored.sync_registered);
  writer.key("acceptRemoteUsers");
  writer.bool_value(stored.accept_remote_users);
  writer.key("syncBlocks");
  writer.bool_value(stored.sync_blocks);
  writer.key("maxDirectLinks");
  writer.unsigned_value(stored.max_direct_links.value_or(0));
  writer.end_object();
  return writer.take();
}

// Keys in byte order: redirectEnabled, redirectPorts, revision.
http::Response redirect_settings_response(const settings::LinkSettings& stored) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("redirectEnabled");
  writer.bool_value(stored.redirect_enabled);
  writer.key("redirectPorts");
  writer.begin_array();
  for (std::uint16_t port : stored.meta_ports) writer.unsigned_value(port);
  writer.end_array();
  writer.key("revision");
  writer.unsigned_value(redirect_document_revision(stored));
  writer.end_object();
  return json_response(200, writer.take());
}

// Whether the running service took up the change: false without a hook.
// kept alive by: the route's lambda, which holds the hooks for the router's life
runtime::Awaitable<bool> run_link_settings_applier(std::shared_ptr<const LinkRuntimeHooks> hooks) {
  bool applied = false;
  if (hooks && hooks->apply_settings) {
    auto applying = hooks->apply_settings();
    applied = co_await std::move(applying);
  }
  co_return applied;
}

// The create, update and delete frame: the store job, then the applier.
template <typename Job>
runtime::Awaitable<http::Response> run_change(LinkedServerRoutesState state, Job job, unsigned status,
                                              std::string hostname, std::uint16_t port, std::optional<bool> enabled,
                                              bool has_password) {
  http::Response response;
  auto done = co_await runtime::run_blocking(*state.pool, std::move(job));
  if (!done) {
    response = unavailable();
  } else if (!*done) {
    response = linked_server_error_response(done->error());
  } else {
    auto applying = run_link_settings_applier(state.hooks);
    const bool applied = co_await std::move(applying);
    response = json_response(status, change_document(hostname, port, enabled, has_password, !applied));
  }
  co_return response;
}

runtime::Awaitable<http::Response> post_linked_servers(LinkedServerRoutesState state, http::Request request) {
  auto read = documents::read_json_document(request.headers, request.body, kCreateDocument);
  wipe_body(request);
  http::Response response;
  if (!read) {
    response = invalid_request();
  } else {
    auto& document = *read;
    std::string hostname = text_field(document, kHostname);
    const auto port = static_cast<std::uint16_t>(number_field(document, kPort));
    const bool enabled = bool_field(document, kEnabled);
    auto password = take_secret(document, kPassword);
    auto remote = take_secret(document, kRemotePassword);
    auto job = [repository = state.repository, hostname, port, enabled, password = std::move(*password),
                remote = std::move(remote), auth = word_field_code(document, kAuthentication, 0),
                lan = given_text(document, kLanOverrideIp),
                compression = word_field_code(document, kCompressionMode, 2),
                auto_reconnect = given_bool_field(document, kAutoReconnect).value_or(true),
                reconnect = given_number_field(document, kReconnectSeconds).value_or(60),
                redirect_target = given_bool_field(document, kRedirectTarget).value_or(true),
                comment = given_text(document, kComment).value_or("")]() {
      links::NewLinkedServer server;
      server.hostname = hostname;
      server.port = port;
      server.enabled = enabled;
      server.password = password.bytes();
      server.remote_password = remote ? remote->bytes() : password.bytes();
      server.auth_mode = auth == 1 ? links::AuthMode::Password : links::AuthMode::Resolve;
      if (lan) server.lan_override_ip = *lan;
      server.compression_mode = static_cast<links::CompressionMode>(compression);
      server.auto_reconnect = auto_reconnect;
      server.reconnect_seconds = static_cast<std::int64_t>(reconnect);
      server.redirect_target = redirect_target;
      server.comment = comment;
      return links::add_linked_server(repository, server, true);
    };
    auto running = run_change(state, std::move(job), 201, std::move(hostname), port, enabled, true);
    response = co_await std::move(running);
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_linked_servers(LinkedServerRoutesState state, http::Request request) {
  auto read = documents::read_json_document(request.headers, request.body, kUpdateDocument);
  wipe_body(request);
  http::Response response;
  if (!read) {
    response = invalid_request();
  } else {
    auto& document = *read;
    std::string hostname = text_field(document, kHostname);
    const auto port = static_cast<std::uint16_t>(number_field(document, kPort));
    const bool enabled = bool_field(document, kEnabled);
    auto password = take_secret(document, kPassword);
    auto remote = take_secret(document, kRemotePassword);
    auto job = [repository = state.repository, hostname, port, enabled, password = std::move(password),
                remote = std::move(remote), auth = given_number_field(document, kAuthentication),
                lan = given_text(document, kLanOverrideIp),
                compression = word_field_code(document, kCompressionMode, 2),
                auto_reconnect = given_bool_field(document, kAutoReconnect).value_or(true),
                reconnect = given_number_field(document, kReconnectSeconds).value_or(60),
                redirect_target = given_bool_field(document, kRedirectTarget),
                comment = given_text(document, kComment).value_or("")]() {
      links::LinkedServerUpdate update;
      update.hostname = hostname;
      update.port = port;
      update.enabled = enabled;
      if (password) update.password = password->bytes();
      if (remote) update.remote_password = remote->bytes();
      if (auth) update.auth_mode = *auth == 1 ? links::AuthMode::Password : links::AuthMode::Resolve;
      if (lan) update.lan_override_ip = *lan;
      update.compression_mode = static_cast<links::CompressionMode>(compression);
      update.auto_reconnect = auto_reconnect;
      update.reconnect_seconds = static_cast<std::int64_t>(reconnect);
      update.redirect_target = redirect_target;
      update.comment = comment;
      return links::update_linked_server(repository, update);
    };
    auto running = run_change(state, std::move(job), 200, std::move(hostname), port, enabled, true);
    response = co_await std::move(running);
  }
  co_return response;
}

runtime::Awaitable<http::Response> delete_linked_servers(LinkedServerRoutesState state, http::Request request) {
  auto read = documents::read_json_document(request.headers, request.body, kDeleteDocument);
  http::Response response;
  if (!read) {
    response = invalid_request();
  } else {
    std::string hostname = text_field(*read, 0);
    const auto port = static_cast<std::uint16_t>(number_field(*read, 1));
    auto job = [repository = state.repository, hostname, port] {
      return links::delete_linked_server(repository, hostname, port);
    };
    auto running = run_change(state, std::move(job), 200, std::move(hostname), port, std::nullopt, false);
    response = co_await std::move(running);
  }
  co_return response;
}

runtime::Awaitable<http::Response> post_linked_servers_connect(LinkedServerRoutesState state, http::Request request) {
  auto read = documents::read_json_document(request.headers, request.body, kConnectDocument);
  http::Response response;
  if (!read) {
    response = invalid_request();
  } else if (!state.hooks || !state.hooks->connect) {
    response = unavailable();
  } else {
    auto connecting = state.hooks->connect(text_field(*read, 0), static_cast<std::uint16_t>(number_field(*read, 1)));
    switch (co_await std::move(connecting)) {
      case LinkConnectOutcome::Started:
        response.status = 204;
        break;
      case LinkConnectOutcome::AlreadyLinked:
        response = error_response(409, "linked_server_already_linked");
        break;
      case LinkConnectOutcome::NotFound:
        response = error_response(404, "linked_server_not_found");
        break;
      case LinkConnectOutcome::Unavailable:
        response = unavailable();
        break;
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_link_settings(LinkedServerRoutesState state, http::Request) {
  auto job = [repository = state.repository] { return links::load_link_settings(repository); };
  auto loaded = co_await runtime::run_blocking(*state.pool, std::move(job));
  http::Response response;
  if (!loaded || !*loaded) {
    response = unavailable();
  } else {
    response = json_response(200, link_settings_document(**loaded));
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_link_settings(LinkedServerRoutesState state, http::Request request) {
  auto read = documents::read_json_document(request.headers, request.body, kLinkSettingsDocument);
  http::Response response;
  if (!read) {
    response = invalid_request();
  } else {
    const auto& document = *read;
    std::optional<std::uint32_t> max_direct_links;
    if (auto given = given_number_field(document, 5)) max_direct_links = static_cast<std::uint32_t>(*given);
    auto job = [repository = state.repository, hub = bool_field(document, 0), bans = bool_field(document, 1),
                registered = bool_field(document, 2), remote = bool_field(document, 3),
                blocks = given_bool_field(document, 4), max_direct_links] {
      return store_link_runtime_settings(repository, hub, bans, registered, remote, blocks, max_direct_links);
    };
    auto saved = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!saved) {
      response = unavailable();
    } else if (!*saved) {
      response = linked_server_error_response(saved->error());
    } else {
      response = json_response(200, link_settings_document(**saved));
    }
  }
  co_return response;
}

runtime::Awaitable<http::Response> get_settings_redirect(LinkedServerRoutesState state, http::Request) {
  auto job = [repository = state.repository] { return links::load_link_settings(repository); };
  auto loaded = co_await runtime::run_blocking(*state.pool, std::move(job));
  http::Response response;
  if (!loaded) {
    response = unavailable();
  } else if (!*loaded) {
    response = linked_server_error_response(loaded->error());
  } else {
    response = redirect_settings_response(**loaded);
  }
  co_return response;
}

runtime::Awaitable<http::Response> put_settings_redirect(LinkedServerRoutesState state, http::Request request) {
  http::Response response;
  const auto revision = parse_if_match_revision(request.headers);
  auto read = documents::read_json_document(request.headers, request.body, kRedirectDocument);
  if (!revision) {
    response = error_response(428, "if_match_required");
  } else if (!read) {
    response = invalid_request();
  } else {
    auto job = [repository = state.repository, enabled = bool_field(*read, 0),
                ports = list_field<std::uint16_t>(*read, 1), revision = *revision] {
      return store_redirect_settings(repository, enabled, ports, revision);
    };
    auto stored = co_await runtime::run_blocking(*state.pool, std::move(job));
    if (!stored) {
      response = unavailable();
    } else if (auto* saved = std::get_if<RedirectSaved>(&*stored)) {
      response = redirect_settings_response(saved->stored);
    } else if (std::holds_alternative<RedirectRevisionConflict>(*stored)) {
      response = error_response(412, "revision_conflict");
    } else if (std::holds_alternative<RedirectInvalidPorts>(*stored)) {
      response = error_response(400, "invalid_linked_server");
    } else {
      response = linked_server_error_response(std::get<RedirectStorageError>(*stored).error);
    }
  }
  co_return response;
}

}  // namespace

links::LinkedServerResult<settings::LinkSettings> store_link_runtime_settings(
    const links::LinkedServerRepository& repository, bool hub_mode, bool sync_bans, bool sync_registered,
    bool accept_remote_users, std::optional<bool> sync_blocks, std::optional<std::uint32_t> max_direct_links) {
  // Load and save share one write transaction, as the redirect change does:
  // a redirect change committed meanwhile is never written back over.
  return links::update_link_settings(repository, [&](settings::LinkSettings& stored) {
    stored.hub_mode = hub_mode;
    stored.sync_bans = sync_bans;
    stored.sync_registered = sync_registered;
    stored.accept_remote_users = accept_remote_users;
    if (sync_blocks) stored.sync_blocks = *sync_blocks;
    if (max_direct_links) {
      stored.max_direct_links = *max_direct_links == 0 ? std::nullopt : std::optional<std::uint32_t>(*max_direct_links);
    }
  });
}

http::Router linked_server_routes(LinkedServerRoutesState state) {
  http::Router router;
  router.route(kLinkedServersPath, "POST", http::bind_state<post_linked_servers>(state));
  router.route(kLinkedServersPath, "PUT", http::bind_state<put_linked_servers>(state));
  router.route(kLinkedServersPath, "DELETE", http::bind_state<delete_linked_servers>(state));
  router.route(kConnectPath, "POST", http::bind_state<post_linked_servers_connect>(state));
  router.route(kLinkSettingsPath, "GET", http::bind_state<get_link_settings>(state));
  router.route(kLinkSettingsPath, "PUT", http::bind_state<put_link_settings>(state));
  router.route(kRedirectPath, "GET", http::bind_state<get_settings_redirect>(state));
  router.route(kRedirectPath, "PUT", http::bind_state<put_settings_redirect>(state));
  return router;
}

}  // namespace brellix::admin
