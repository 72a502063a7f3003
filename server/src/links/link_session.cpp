#include "links/link_session.h"

#include <algorithm>
#include <set>
#include <limits>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>

#include "encoding/cp932.h"
#include "features/search/linked_share_service.h"
#include "links/codec/link_container.h"
#include "links/link_session_loop.h"
#include "observability/event_line.h"
#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::links {

namespace detail {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The types the loop handles itself, and those it hands to the
// relayed-message handler; every other type is dropped without a line.
bool is_relayed_type(std::uint16_t type) {
  static const std::set<std::uint16_t> kRelayed = {
      200,  203,  205,  211,  402,  403,  410,   422,   423,   424,   430,   500,   606,   608,   609,   610,
      611,  612,  613,  614,  619,  622,  623,   625,   627,   628,   640,   641,   642,   652,   700,   701,
      703,  750,  753,  820,  823,  824,  826,   829,   8002,  8009,  8010,  8017,  8018,  8019,  8020,  8021,
      8022, 8028, 8030, 8031, 8032, 8033, 8034,  8111,  8112,  8114,  8116,  8117,  8118,  8124,  10120, 10200,
      10203, 10204, 10205, 10207, 10208, 10209, 10210, 10211, 10212, 10502, 10503, 10504};
  return kRelayed.contains(type);
}

}  // namespace

void write_sync_discarded(std::uint16_t type, std::string_view action) {
  observability::write_event_line("BRELLIX_SERVER_LINK_SYNC_DISCARDED code=" + std::to_string(type) +
                                  " action=" + std::string(action));
}

void write_link_degraded(std::string_view what) {
  observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED " + std::string(what));
}

std::string user_address_text(const LinkUserRecord& record) {
  if (record.ipv6) return boost::asio::ip::make_address_v6(*record.ipv6).to_string();
  std::uint32_t a = record.ipv4;
  return std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." + std::to_string((a >> 16) & 0xff) +
         "." + std::to_string(a >> 24);
}

std::string lower_name(std::string_view name) {
  auto lowered = support::lowercase_utf8(name);
  return lowered ? *lowered : std::string(name);
}

namespace {
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
}  // namespace

bool has_control_character(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto c = support::next_code_point(text, offset);
    if (!c || is_control(*c)) return true;
  }
  return false;
}

std::string format_link_endpoint(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]";
  } else {
    text = std::string(host);
  }
  return text + ":" + std::to_string(port);
}

std::string replace_control_characters(std::string text) {
  std::string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto c = support::next_code_point(text, offset);
    if (!c) return text;
    support::append_utf8(out, is_control(*c) ? U' ' : *c);
  }
  return out;
}

SessionLoop::SessionLoop(LinkSessionStart start, runtime::Clock& clock, LinkSyncLimits limits,
                         std::string announced_name)
    : start_(std::move(start)),
      runtime_(*start_.runtime),
      clock_(clock),
      limits_(limits),
      announced_name_(std::move(announced_name)),
      known_routes_{start_.peer_route, start_.own_route},
      deadline_(clock.now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(start_.initial_limit)) {}

// kept alive by: run_link_session, which owns the socket and this loop across the call
runtime::Awaitable<std::optional<session::SessionCloseReason>> SessionLoop::next_message(listener::Socket& socket) {
  std::optional<session::SessionCloseReason> end;
  bool have = false;
  while (!end && !have) {
    protocol::Message message;
    if (!pending_.empty()) {
      message = std::move(pending_.front());
      pending_.pop_front();
    } else {
      auto deadline = phase_ == LinkPhase::Initial ? deadline_ : runtime::SteadyTime::max();
      auto read = co_await listener::read_link_session_frame(socket, start_.big_endian, start_.max_payload, clock_,
                                                             deadline);
      switch (read.outcome) {
        case listener::LinkSessionRead::Frame:
          message = std::move(read.message);
          listener::add_saturating(runtime_.bytes_received, message.payload.size() + 4);
          break;
        case listener::LinkSessionRead::PeerClosed:
          end = session::close::PeerClosed;
          continue;
        case listener::LinkSessionRead::Io:
          end = session::close::Io;
          continue;
        case listener::LinkSessionRead::TooLong:
        case listener::LinkSessionRead::TimedOut:
          end = session::close::Framing;
          continue;
      }
    }
    if (message.message_type == 8016) {
      auto inner = unpack_link_container(message.payload.view(), start_.max_payload);
      if (!inner) {
        observability::write_event_line("BRELLIX_LINK_COMPRESSED_DEGRADED invalid-container");
      } else {
        pending_.insert(pending_.begin(), std::make_move_iterator(inner->begin()),
                        std::make_move_iterator(inner->end()));
      }
      continue;
    }
    if (phase_ == LinkPhase::Initial) {
      counted_messages_ = saturating_add(counted_messages_, 1);
      counted_bytes_ = saturating_add(counted_bytes_, message.payload.size() + 4);
      if (counted_messages_ > limits_.messages || counted_bytes_ > limits_.bytes) {
        end = session::close::Framing;
        continue;
      }
    }
    current_ = CurrentMessage{};
    auto table = co_await runtime_.table->lock();
    if (message.message_type == 8003) {
      bool local = start_.inbound || phase_ == LinkPhase::Synchronised;
      auto admitted =
          admit_inbound_wrapped(*table, start_.name, start_.generation, message, local, limits_.sync_registered);
      if (auto* inner = std::get_if<AdmittedMessage>(&admitted)) {
        current_.message = std::move(inner->inner);
        current_.wrapped = true;
        current_.route_id = inner->origin;
        current_.plan = std::move(inner->deliveries);
        have = true;
      } else {
        switch (std::get<InboundRefusal>(admitted)) {
          case InboundRefusal::Discard:
            observability::write_event_line("BRELLIX_SERVER_LINK_BROADCAST_DISCARDED root=" + start_.name +
                                            " generation=" + std::to_string(start_.generation) +
                                            " action=dropped");
            break;
          case InboundRefusal::Relayed:
            break;
          case InboundRefusal::StaleSender:
            end = session::close::PeerClosed;
            break;
        }
      }
    } else if (auto route = link_route_of_session(*table, start_.name, start_.generation)) {
      current_.message = std::move(message);
      current_.route_id = *route;
      have = true;
    } else {
      end = session::close::PeerClosed;
    }
  }
  co_return end;
}

// kept alive by: run_link_session, which owns the socket and this loop across the call
runtime::Awaitable<session::SessionCloseReason> SessionLoop::run(listener::Socket& socket) {
  std::optional<session::SessionCloseReason> end;
  while (!end) {
    end = co_await next_message(socket);
    if (end) break;
    Step step = co_await dispatch();
    if (step.end) {
      end = step.end;
    } else if (step.forward && !current_.plan.empty()) {
      push_link_deliveries(std::move(current_.plan), clock_.now());
    }
    current_ = CurrentMessage{};
  }
  co_return *end;
}

runtime::Awaitable<Step> SessionLoop::call_handler(LinkOriginKind kind, std::int32_t route_id,
                                                   protocol::Message message) {
  Step step;
  auto handler = runtime_.handler;
  if (handler) {
    LinkMessageOrigin origin{kind, 0, route_id, start_.generation};
    auto handling = handler->handle_message(origin, std::move(message));
    auto outcome = co_await std::move(handling);
    switch (outcome) {
      case LinkHandlerOutcome::Handled:
        break;
      case LinkHandlerOutcome::NotPassedOn:
      case LinkHandlerOutcome::Refused:
        step = withhold();
        break;
      case LinkHandlerOutcome::Fatal:
        step = end_link();
        break;
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::dispatch() {
  const std::uint16_t type = current_.message.message_type;
  const bool initial = phase_ == LinkPhase::Initial;
  Step step;
  if (type != 8011 && type != 8029) initial_.pending_entry.reset();

  bool extended_8008 =
      type == 8008 && (start_.dialect == LinkDialect::SlavaNap23 || start_.dialect == LinkDialect::Tolvane);
  bool sync_type = type == 8008 || type == 8012 || (type >= 8023 && type <= 8026);
  bool screened = false;
  if (!initial && sync_type && !extended_8008) {
    if (!current_.wrapped) {
      step = end_link();
      screened = true;
    } else if (type == 8023 || type == 8025) {
      write_sync_discarded(type, "after-initial-sync");
      step = withhold();
      screened = true;
    } else if (type == 8024 || type == 8026) {
      step = withhold();
      screened = true;
    }
  }

  switch (screened ? std::uint16_t{0} : type) {
    case 8011:
      if (initial) {
        step = co_await initial_topology_entry();
      } else {
        step = co_await live_topology_entry();
      }
      break;
    case 8029:
      step = co_await server_alias();
      break;
    case 8023:
      step = ban_list_start();
      break;
    case 8024:
      step = ban_row();
      break;
    case 8025:
      step = registered_start();
      break;
    case 8026:
      step = registered_row();
      break;
    case 8012:
      if (initial) {
        step = co_await initial_user();
      } else {
        step = co_await remote_user(false);
      }
      break;
    case 8013:
      if (initial) {
        step = end_link();
      } else {
        step = co_await remote_user(true);
      }
      break;
    case 8014:
      if (initial) {
        step = end_link();
      } else {
        step = co_await remote_kick();
      }
      break;
    case 8008:
      if (initial) {
        step = co_await initial_channel();
      } else {
        step = co_await live_channel();
      }
      break;
    case 400:
      if (initial) {
        step = initial_member();
      } else {
        step = co_await channel_membership(true);
      }
      break;
    case 401:
      if (initial) {
        step = end_link();
      } else {
        step = co_await channel_membership(false);
      }
      break;
    case 8009:
    case 8010:
      if (initial) {
        step = initial_channel_grant();
      } else {
        step = co_await call_handler(current_.wrapped ? LinkOriginKind::Wrapped : LinkOriginKind::Direct,
                                     current_.route_id, current_.message);
      }
      break;
    case 8004:
      step = co_await remote_departure(false);
      break;
    case 8027:
      step = co_await remote_departure(true);
      break;
    case 8015:
      step = co_await error_notice();
      break;
    case 214:
      if (!current_.wrapped) {
        step = end_link();
      } else if (initial) {
        step = co_await commit();
      } else {
        step = co_await server_figures();
      }
      break;
    case 8007:
      step = co_await routed_message();
      break;
    case 8100:
      step = co_await link_reply(current_.route_id, current_.message, true);
      break;
    case 8017:
      step = co_await user_points();
      break;
    default:
      if (is_relayed_type(type)) {
        step = co_await call_handler(current_.wrapped ? LinkOriginKind::Wrapped : LinkOriginKind::Direct,
                                     current_.route_id, current_.message);
      }
      break;
  }
  co_return step;
}

// Where an 8007 goes: on to the next hop, to local handling, or nowhere.
enum class RoutedFate : std::uint8_t { Forwarded, NotForwarded, OffRoute, Local };

static RoutedFate route_relayed(LinkTable& table, const LinkSessionStart& start, std::int32_t origin,
                         std::int32_t destination, const protocol::Message& message) {
  const auto& routes = table.topology.routes;
  auto origin_route = routes.find(origin);
  auto* self = table.find_current(start.name, start.generation);
  bool canonical = self != nullptr && self->state == LinkSessionState::Synchronized && origin_route != routes.end() &&
                   origin_route->second == start.name;
  if (destination == start.own_route) return canonical ? RoutedFate::Local : RoutedFate::OffRoute;
  auto target = routes.find(destination);
  if (!canonical || target == routes.end() || target->second == start.name) return RoutedFate::NotForwarded;
  auto* next = table.find(target->second);
  if (next == nullptr || next->state != LinkSessionState::Synchronized || !next->outbound)
    return RoutedFate::NotForwarded;
  return push_link_frame(*next->outbound, message, next->generation, table.clock->now()) ? RoutedFate::Forwarded
                                                                                          : RoutedFate::NotForwarded;
}

runtime::Awaitable<Step> SessionLoop::routed_message() {
  Step step = withhold();
  RoutedFate fate = RoutedFate::NotForwarded;
  auto relayed = protocol::parse_8007(current_.message, start_.max_payload);
  if (!relayed) {
    observability::write_event_line("BRELLIX_SERVER_LINK_RELAY_DEGRADED error_id=relay-8007-unreadable");
  } else if (relayed->inner_type == 642 || relayed->inner_type == 8118) {
    observability::write_event_line(
        "BRELLIX_SERVER_LINK_RELAY_DEGRADED error_id=relay-8007-not-in-transit inner=" +
        std::to_string(relayed->inner_type));
  } else {
    auto origin = static_cast<std::int32_t>(relayed->origin.value);
    {
      auto table = co_await runtime_.table->lock();
      fate = route_relayed(*table, start_, origin, static_cast<std::int32_t>(relayed->target.value),
                           current_.message);
    }
    protocol::Message inner{relayed->inner_type, relayed->inner_payload};
    switch (fate) {
      case RoutedFate::Forwarded:
        break;
      case RoutedFate::NotForwarded:
        step = end_link();
        break;
      case RoutedFate::OffRoute:
        observability::write_event_line(
            "BRELLIX_SERVER_LINK_RELAY_DEGRADED error_id=relay-8007-off-canonical-route");
        break;
      case RoutedFate::Local:
        if (inner.message_type == 8100) {
          step = co_await link_reply(origin, std::move(inner), false);
        } else {
          step = co_await call_handler(LinkOriginKind::Routed, origin, std::move(inner));
          if (!step.end) step = withhold();
        }
        break;
    }
  }
  co_return step;
}

runtime::Awaitable<Step> SessionLoop::link_reply(std::int32_t route_id, protocol::Message reply, bool direct) {
  Step step = withhold();
  if (direct) {
    auto table = co_await runtime_.table->lock();
    auto* self = table->find_current(start_.name, start_.generation);
    if (self == nullptr || self->state != LinkSessionState::Synchronized) step = end_link();
  }
  if (!step.end) {
    auto parsed = protocol::parse_8100(reply, start_.max_payload);
    auto target = parsed ? encoding::decode_cp932(parsed->addressee.view())
                         : std::expected<std::string, encoding::Cp932Error>(std::unexpect, encoding::Cp932Error{});
    if (!parsed || !target) {
      step = end_link();
    } else if (auto router = runtime_.reply_router) {
      registry::OwningLink route{start_.generation, static_cast<std::uint32_t>(route_id)};
      auto routing = router->route_frame(std::move(*target), protocol::Message{parsed->inner_type, parsed->inner_payload},
                                         route, protocol::Encoding::Cp932);
      (void)co_await std::move(routing);
    }
  }
  co_return step;
}

runtime::Awaitable<void> SessionLoop::write_alias(std::string server_name, std::string alias) {
  if (runtime_.repository) {
    auto job = [repo = *runtime_.repository, server_name = std::move(server_name), alias = std::move(alias)] {
      write_link_alias(repo, server_name, alias);
      return true;
    };
    (void)co_await blocking(std::move(job));
  }
}

}  // namespace detail

// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<session::SessionCloseReason> run_link_session(listener::Socket& socket, LinkSessionStart start) {
  auto runtime = start.runtime;
  std::string announced;
  runtime::Clock* clock = nullptr;
  {
    auto directory = co_await runtime->directory->lock();
    auto found = directory->links.find(start.name);
    if (found != directory->links.end() && found->second.generation == start.generation)
      announced = found->second.announced_name;
  }
  {
    auto table = co_await runtime->table->lock();
    clock = table->clock;
  }
  // Without link synchronisation's host nothing a peer sends can be applied.
  session::SessionCloseReason reason = session::close::PeerClosed;
  if (runtime->host) {
    detail::SessionLoop loop(std::move(start), *clock, runtime->host->link_sync_limits(), std::move(announced));
    auto running = loop.run(socket);
    reason = co_await std::move(running);
  }
  co_return reason;
}

}  // namespace brellix::links
