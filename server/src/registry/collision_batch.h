// The link collision batch: when a linked server's initial synchronisation
// brings users whose names are online here, the local terminals of those
// names are taken out in one batch while the registry stays locked, so no
// login, cleanup or change can slip in between the link's decision and the
// removal. Prepare takes the privileged-change lock and the registry lock;
// the batch holds both until it is released, which applies it; destroying an
// unreleased batch abandons it with the registry unchanged.
// A batch belongs to the thread that prepared it and must be released on
// that thread; no other registry operation may be called meanwhile from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registry/session_registry.h"

namespace brellix::registry {

struct PreparedTerminal {
  std::string name_key;
  SessionKey key;
  std::optional<CloseSignal> close_signal;  // absent for a reserved entry
};

struct BatchAccountTotals {
  AccountId account_id{};
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
};

struct BatchOnlineName {
  std::string nick;
  bool cloaked = false;
};

class CollisionBatch {
 public:
  struct Held;
  explicit CollisionBatch(std::unique_ptr<Held> held);
  CollisionBatch(CollisionBatch&&) noexcept;
  CollisionBatch& operator=(CollisionBatch&&) = delete;
  ~CollisionBatch();

  // Collected only when the registry has a database context.
  const std::vector<BatchAccountTotals>& account_totals() const;
  Held& held() { return *held_; }

 private:
  std::unique_ptr<Held> held_;
};

// TransferPersistenceFailed when the registry's database is another file
// than the caller's; CleanupInProgress while a publication runs or is due,
// or when a colliding terminal is closing; UsernameUnavailable when a name
// is not in the registry.
RegistryResult<CollisionBatch> prepare_collision_batch(SessionRegistry& registry, const std::vector<std::string>& names,
                                                       const std::optional<std::filesystem::path>& database_path);

// Removes every prepared terminal, installs the preview as the published
// summaries, releases the locks and asks each removed session to close.
void release_collision_batch(CollisionBatch batch);

// {nick, cloaked} of each distinct name that has a committed terminal.
std::vector<BatchOnlineName> collect_batch_online_names(CollisionBatch& batch, const std::vector<std::string>& names);

}  // namespace brellix::registry
