// The facts a share query needs of the terminals it involves, read under
// the registry lock without copying the terminal's state: what a hit shows
// of its holder (read once per holder), whether a terminal is still live
// (once per page or frame), and the asker's own transfer facts (once per
// query). Safe on any thread; each call takes the registry lock once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/session_registry.h"
#include "registry/terminal_lookups.h"

namespace brellix::registry {

struct HolderFacts {
  SessionKey key;
  std::string name_key;  // of the nick
  std::string nick;
  std::string client_info;
  PeerAddress peer_address;
  // The terminal's own flag: cleared when it is withdrawn, never set again.
  OpenFlag open_flag;
  std::uint16_t data_port = 0;
  std::uint8_t link_speed = 0;

  bool is_open() const { return open_flag && open_flag->load(std::memory_order_acquire); }
};

struct HolderLookup {
  HolderFacts holder;
  // The user's live terminals in registry order (as list_user_share_keys);
  // empty unless asked for.
  std::vector<TerminalKeyPort> terminals;
};

// The live terminal registered under exactly `key` (committed, not closing,
// open), and when `with_terminals` the live terminals of its user; none
// when there is no such terminal.
RegistryResult<std::optional<HolderLookup>> read_holder_facts(SessionRegistry& registry, const SessionKey& key,
                                                              bool with_terminals);
// The same look-up written straight into the caller's `facts` and, when
// `terminals` is given, appended to it; true when the terminal is live,
// false (and `facts` and `terminals` as they were) when not.
RegistryResult<bool> read_holder_facts_into(SessionRegistry& registry, const SessionKey& key, HolderFacts& facts,
                                            std::vector<TerminalKeyPort>* terminals);

// What a query needs of its asker's terminal: where peers reach it and
// whether its hits carry hash lines.
struct AskerFacts {
  PeerAddress peer_address;
  std::uint16_t data_port = 0;
  bool hash_proof = false;
};

// The committed terminal of `key` that is not closing (as snapshot_session
// finds it); none without one.
RegistryResult<std::optional<AskerFacts>> read_asker_facts(SessionRegistry& registry, const SessionKey& key);

// Whether a terminal is registered under exactly `key`, committed, not
// closing and open: the answer of a snapshot's look, without the copy.
RegistryResult<bool> terminal_is_live(SessionRegistry& registry, const SessionKey& key);

}  // namespace brellix::registry
