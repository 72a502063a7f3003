// Privileged target mutation: alter port (613) sets the data port that a user's
// client announces, alter speed (625) a user's link speed. The change is
// applied to the target's terminal through the registry's lifecycle requests,
// carried to the user's other terminals, told to the target's client (data port
// only, as alter port (613) frames) and announced to the operators who follow
// CHANGE. Only local targets are changed. One command task; it awaits the
// target terminal's answer and the data port (613) deliveries and holds copies
// (never a registry lock) in between.
#pragma once

#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "protocol/moderation_commands.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct TargetMutationRequest {
  // Absent for a run without a session (it then never gets a reply).
  std::optional<registry::SessionKey> actor_key;
  registry::UserLevel actor_level = 0;
  std::string actor_name;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  protocol::PortOrSpeedChange change;
};

// What a run answers: at most one error frame (404) for the actor (none after a
// successful change), and whether the request passed every check and was
// carried out here (a local target) or left to the server that has the
// target (a user of a linked server), so that the change may go on to the
// linked servers. Clear after a refusal, an error reply or a failed change.
struct TargetMutationResult {
  registry::EncodedFrames frames;
  bool carried_out = false;
};
runtime::Awaitable<TargetMutationResult> run_privileged_target_mutation(features::CommandRuntime runtime,
                                                                        TargetMutationRequest request,
                                                                        RemoteUserDelivery* remote);

}  // namespace brellix::features
