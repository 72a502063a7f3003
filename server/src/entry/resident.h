// The start without arguments (desktop launcher, autostart). Started from a
// shell (a controlling terminal, or a terminal on descriptors 0 to 2) it
// runs like `serve` without options; a server already holding the data root
// ends it with exit code 0 and "BRELLIX_RESIDENT_ALREADY_RUNNING".
// Called from the main thread.
#pragma once

namespace brellix::entry {

int resident_start();

}  // namespace brellix::entry
