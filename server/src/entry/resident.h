// The start without arguments (desktop launcher, autostart). From a shell
// (a controlling terminal, or a terminal on descriptors 0 to 2) it runs like
// `serve` without options. Without one, its output is captured (the last 20
// lines kept by "brellix-resident-output") and its two messages (another
// server already holds the data root; an abnormal end with a hint) go to the
// standard error the process had before the capture, under the title
// "Brellix Server". Called from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brellix::entry {

int resident_start();

// The last line that begins with "{" and names a "stage" or an "errorId",
// else the last line that is not blank, else "".
std::string pick_failure_detail_line(const std::vector<std::string>& lines);

// The text of an abnormal end: the message with the code, the hint the
// failure line points to, and that line, joined by blank lines.
std::string abnormal_exit_text(const std::string& language, int code, const std::vector<std::string>& lines);

}  // namespace brellix::entry
