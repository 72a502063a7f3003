// Steps that every privileged operation shares: rendering a protocol text in
// the runtime's language, refusing with a text by the reply rule, the
// link-attached lookup, the quoting of relayed fields, the reason field of a
// kill, nuke or unregister.
// Pure functions over the command's own values; any task.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/wire_texts.h"
#include "features/command/notice_frames.h"
#include "features/command/privileged_command.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {

std::string render_text(const CommandRuntime& runtime, texts::Key key,
                        std::initializer_list<texts::TextParam> params = {});

// The refusal of a command: the text to the actor by the reply rule.
PrivilegedOutcome refuse_with(const PrivilegedCommand& command, std::string_view text);
// The refusal as a catalogue renderer's payload, already in the actor's
// encoding; nothing is sent when it is absent.
PrivilegedOutcome refuse_with(const PrivilegedCommand& command, const texts::Payload& payload);

// The answer to a command whose change the store could not take (a full
// disk, say): key 238 by the reply rule, with the StorageFailed code.
PrivilegedOutcome storage_failure_of(const PrivilegedCommand& command);

// The entry whose name equals `name` under the full Unicode lower case.
const LinkAttachedUser* find_link_attached(const std::vector<LinkAttachedUser>& users, std::string_view name);

// A pair of double quotes for an empty or blank text, the text in double
// quotes when it holds a space, else the text unchanged: the channel wire
// texts' rule, shared with the relayed payloads built here.
using channels::quote_field_if_spaced;

// Whether a text can travel as one field: not empty and without a double quote.
bool fits_one_field(std::string_view text);

// The reason of a kill, nuke or unregister payload: its second field to the end, decoded;
// empty when missing or undecodable.
std::string command_reason(const protocol::SharedBytes& payload, protocol::Encoding encoding);

}  // namespace brellix::features
