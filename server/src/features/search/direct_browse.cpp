#include "features/search/direct_browse.h"

#include <iterator>
#include <utility>

#include "channels/wire_texts.h"
#include "features/search/share_query.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "registry/registry_error.h"
#include "registry/return_routes.h"
#include "registry/terminal_preferences.h"
#include "session_command/extension_frames.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

constexpr std::uint64_t kLevelModerator = 2;

bool is_server_nick(std::string_view nick) {
  constexpr std::string_view kServer = "server";
  if (nick.size() != kServer.size()) return false;
  for (std::size_t i = 0; i < nick.size(); ++i) {
    char c = nick[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kServer[i]) return false;
  }
  return true;
}

std::optional<std::string> transcode(std::string_view bytes, protocol::Encoding from_encoding, protocol::Encoding to_encoding) {
  auto text = protocol::decode_text(bytes, from_encoding);
  if (!text) return std::nullopt;
  auto encoded = protocol::encode_text(*text, to_encoding);
  if (!encoded) return std::nullopt;
  return encoded->to_string();
}

std::optional<std::string> error_text(const BrokeringContext& context, const DirectBrowseActor& actor,
                                      std::string_view target_nick, DirectBrowseError reason) {
  channels::WireText text;
  switch (reason) {
    case DirectBrowseError::NotOnline: {
      auto nick = protocol::encode_text(target_nick, actor.encoding);
      if (!nick) return std::nullopt;
      channels::TextTemplate parts{
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context.locale)),
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context.locale))};
      text = channels::fit_encoded_text_in_template(parts, nick->view(), actor.encoding, context.max_payload);
      break;
    }
    case DirectBrowseError::Firewalled:
      text = channels::render_both_firewalled_notice(settings::ProtocolLocale::En, target_nick, actor.encoding);
      break;
    case DirectBrowseError::AcceptFirewalled:
      // The acceptance path names nobody: the text keeps its placeholder.
      text = channels::render_both_firewalled_notice(settings::ProtocolLocale::En, std::nullopt, actor.encoding);
      break;
    case DirectBrowseError::Leech:
      text = channels::render_leech_denied_text(settings::ProtocolLocale::En, actor.encoding);
      break;
  }
  if (!text) return std::nullopt;
  return text->to_string();
}

struct LocalOutcome {
  bool built_any = false;
  bool firewall_skip = false;
};

LocalOutcome deliver_locally(const BrokeringContext& context, const DirectBrowseActor& actor, bool accept,
                             const std::vector<registry::SessionSnapshot>& terminals) {
  LocalOutcome outcome;
  for (const auto& terminal : terminals) {
    const auto& identity = terminal.identity();
    const std::uint32_t terminal_address = wire_ipv4(terminal.peer_address).value_or(0);
    if (terminal_address != 0 && actor.address != 0 && identity.data_port == 0 && actor.data_port == 0) {
      outcome.firewall_skip = true;
      continue;
    }
    auto name = protocol::encode_text(actor.name, identity.encoding);
    if (!name) continue;
    outcome.built_any = true;
    std::optional<protocol::DirectBrowseAddress> address;
    if (accept || identity.data_port == 0) address = protocol::DirectBrowseAddress{actor.address, actor.data_port};
    std::vector<protocol::Message> messages{protocol::encode_direct_browse_message(accept, name->view(), address)};
    if (accept) {
      auto extension = session_command::build_extension_transfer_frames(actor.extension, terminal.authorization_cookie(),
                                                                        name->view(), context.max_payload);
      std::move(extension.begin(), extension.end(), std::back_inserter(messages));
    }
    registry::TerminalTarget target{terminal, registry::name_key(identity.nick), terminal.key_copy, false, {}};
    const auto delivered = context.egress->deliver(context.egress->recipient_terminal(target), messages);
    if (delivered != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=target-delivery outcome={}",
                                      delivery_outcome_name(delivered));
    }
  }
  return outcome;
}

}  // namespace

runtime::Awaitable<DirectBrowseReply> deliver_direct_browse_error(BrokeringContext context,
                                                                  DirectBrowseActor actor,
                                                                  std::string_view target_nick,
                                                                  DirectBrowseError reason) {
  DirectBrowseReply reply;
  std::optional<protocol::Message> message;
  if (auto text = error_text(context, actor, target_nick, reason)) {
    if (auto nick = protocol::encode_text(target_nick, actor.encoding)) {
      message = protocol::encode_642_message(nick->view(), *text);
    }
  }
  if (message && actor.kind == DirectBrowseActor::Kind::Local) {
    if (auto frame = protocol::encode_frame(*message, context.max_payload)) reply.push_back(std::move(*frame));
  } else if (message) {
    auto links = current_links(context);
    bool taken = false;
    if (links) {
      taken = co_await links->deliver_to_remote_user(actor.name, actor.route_id, actor.generation, std::move(*message));
    }
    if (!taken) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=remote-error-delivery outcome={}",
                                      "Unavailable");
    }
  }
  co_return reply;
}

runtime::Awaitable<void> forward_direct_browse_over_link(BrokeringContext context,
                                                         DirectBrowseActor actor,
                                                         protocol::DirectBrowseRequest request,
                                                         std::uint32_t route_id, std::uint64_t generation) {
  std::optional<protocol::Message> message;
  auto links = current_links(context);
  if (!links) {
    observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=link-owner-unavailable");
  } else if (const std::uint8_t flag = links->query_route_link_flag(route_id, generation); flag == 2) {
    observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=link-egress-unavailable");
  } else {
    auto name = protocol::encode_text(actor.name, protocol::text_encoding(flag == 1));
    auto payload = transcode(request.payload.view(), actor.encoding, protocol::text_encoding(flag == 1));
    if (name && payload) {
      message = protocol::encode_640_message(name->view(), request.kind == protocol::DirectBrowseKind::Accept,
                                             *payload);
    }
  }
  if (message) {
    bool sent = co_await links->send_route_message(route_id, generation, std::move(*message));
    if (!sent) observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=linked-send-failed");
  }
}

runtime::Awaitable<DirectBrowseReply> relay_direct_browse(BrokeringContext context,
                                                          DirectBrowseAdmission admission,
                                                          DirectBrowseActor actor,
                                                          protocol::DirectBrowseRequest request) {
  DirectBrowseReply reply;
  const bool accept = request.kind == protocol::DirectBrowseKind::Accept;
  auto nick = protocol::decode_text(request.user.view(), actor.encoding);
  std::optional<DirectBrowseError> error;
  bool proceed = nick && request.kind != protocol::DirectBrowseKind::Error;
  if (!proceed) {
    // Undecodable target: silent end.
  } else if (!accept && actor.level == 0) {
    error = DirectBrowseError::Leech;
    proceed = false;
  } else if (admission && !admission(actor)) {
    proceed = false;
  }
  if (proceed) {
    const std::string target_key = registry::name_key(*nick);
    registry::RegistryResult<std::vector<registry::SessionSnapshot>> terminals;
    if (!accept) {
      if (actor.return_route) {
        registry::record_return_route(*context.egress, actor.name, *actor.return_route, *nick, std::nullopt);
      }
      terminals = context.registry->snapshot_user_terminals(target_key);
    } else {
      terminals = registry::select_return_terminals(*context.egress, target_key, actor.name, std::nullopt, false);
    }
    if (!terminals) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=target-session error={}",
                                      registry::describe(terminals.error()));
    } else if (!terminals->empty()) {
      bool ignored = false;
      bool ignore_failed = false;
      if (actor.level < kLevelModerator) {
        auto ignores = registry::user_ignores_name(*context.registry, target_key, actor.name);
        if (!ignores) {
          observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=ignore-lookup error={}",
                                          registry::describe(ignores.error()));
          ignore_failed = true;
        } else {
          ignored = *ignores;
        }
      }
      if (ignored) {
        error = DirectBrowseError::NotOnline;
      } else if (!ignore_failed) {
        const auto outcome = deliver_locally(context, actor, accept, *terminals);
        if (!outcome.built_any && outcome.firewall_skip) {
          error = accept ? DirectBrowseError::AcceptFirewalled : DirectBrowseError::Firewalled;
        }
      }
    } else if (auto remote = context.egress->remote_users().lookup_remote_user(*nick); !remote) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=remote-directory error=()");
    } else if (*remote) {
      if (actor.kind == DirectBrowseActor::Kind::Local) {
        co_await forward_direct_browse_over_link(context, actor, request, (*remote)->route_id,
                                                 (*remote)->link_generation);
      }
    } else {
      bool relayed = false;
      auto payload = protocol::decode_text(request.payload.view(), actor.encoding);
      if (payload) {
        relayed = co_await context.guild->relay_user_message(accept ? 641 : 640, actor.name, *nick, *payload,
                                                             SenderAddress{actor.address, actor.data_port});
      }
      if (!relayed && !(accept && is_server_nick(*nick))) error = DirectBrowseError::NotOnline;
    }
  }
  if (error) reply = co_await deliver_direct_browse_error(context, actor, *nick, *error);
  co_return reply;
}

}  // namespace brellix::features
