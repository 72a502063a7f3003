#include "registry/holder_facts.h"

#include <algorithm>

#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

bool live(const TerminalEntry& entry) { return entry.committed() && !entry.closing; }

// The entry of `key` when it is live, open and its state carries the same
// key.
const TerminalEntry* find_live(GuardedState& state, const SessionKey& key) {
  const TerminalEntry* entry = find_terminal_by_key(state, key);
  if (!entry || !live(*entry) || !entry->state->is_open() || entry->state->key_copy != key) return nullptr;
  return entry;
}

}  // namespace

RegistryResult<bool> read_holder_facts_into(SessionRegistry& registry, const SessionKey& key, HolderFacts& facts,
                                            std::vector<TerminalKeyPort>* terminals) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  // The session's node in the name index holds its user's name and list: the
  // name is the node's key, which a terminal commits under only when it is
  // its nick's name key, so it needs no folding of its own.
  const auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return false;
  const std::string_view user_key = indexed->first;
  const TerminalList* list = &indexed->second;
  auto found = std::ranges::find(*list, key, &TerminalEntry::key);
  if (found == list->end() || !live(*found) || !found->state->is_open() || found->state->key_copy != key) {
    return false;
  }
  const TerminalState& terminal = *found->state;
  const TerminalIdentity& identity = terminal.identity();
  facts.key = terminal.key_copy;
  facts.name_key = user_key;
  facts.nick = identity.nick;
  facts.client_info = identity.client_info;
  facts.peer_address = terminal.peer_address;
  facts.open_flag = terminal.open_flag();
  facts.data_port = identity.data_port;
  facts.link_speed = identity.link_speed;
  if (terminals) {
    for (const auto& other : *list) {
      if (live(other)) terminals->push_back(TerminalKeyPort{other.state->key_copy, other.state->identity().data_port});
    }
  }
  return true;
}

RegistryResult<std::optional<HolderLookup>> read_holder_facts(SessionRegistry& registry, const SessionKey& key,
                                                              bool with_terminals) {
  std::optional<HolderLookup> lookup(std::in_place);
  auto found = read_holder_facts_into(registry, key, lookup->holder, with_terminals ? &lookup->terminals : nullptr);
  if (!found) return std::unexpected(found.error());
  if (!*found) lookup.reset();
  return lookup;
}

RegistryResult<std::optional<AskerFacts>> read_asker_facts(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  const TerminalEntry* entry = find_terminal_by_key(**locked, key);
  if (!entry || !live(*entry)) return std::optional<AskerFacts>();
  const TerminalState& terminal = *entry->state;
  return std::optional<AskerFacts>(
      AskerFacts{terminal.peer_address, terminal.identity().data_port, terminal.identity().hash_proof});
}

RegistryResult<bool> terminal_is_live(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return find_live(**locked, key) != nullptr;
}

}  // namespace brellix::registry
