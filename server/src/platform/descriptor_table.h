// The process's table of open descriptors, grown once at start. The kernel
// grows the table in powers of two as descriptor numbers climb, and in a
// process with more than one thread each growth waits for an RCU grace
// period (tens of milliseconds) inside the call that needed the next number:
// an accept that crosses 256, 512, 1024, ... stalls, and every connection
// arriving meanwhile waits behind it. Grown before any other thread starts,
// the table never has to grow under load and growing it waits for nothing.
// Called once by the main function before any other thread starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brellix::platform {

// The most descriptor slots reserved at start: a table of this many slots
// takes 512 KiB of kernel memory; a process that opens more still works,
// its table grows as it would have.
inline constexpr std::size_t kReservedDescriptorSlots = 64 * 1024;

// Grows the table to hold `slots` descriptors, or as many as the soft limit
// on open files allows when that is fewer. Opens and closes one descriptor:
// the descriptors open before and after are the same, and the next one
// opened gets the same number as it would have. The slots the table holds
// afterwards (0 when they cannot be read); a failure only leaves the table
// to grow later.
std::size_t reserve_descriptor_slots(std::size_t slots = kReservedDescriptorSlots);

// The slots the table holds now (FDSize in /proc/self/status); 0 when
// unreadable.
std::size_t descriptor_table_slots();

// The soft limit on open files, raised to the hard limit: a server holds a
// descriptor per connection, and the usual soft limit (1,024) is far below
// what the hard limit allows. An unlimited hard limit leaves the soft one
// as it is. `limit` is the soft limit afterwards (0 when unreadable),
// `error` the reason it could not be raised.
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> error;
};
OpenFileLimit raise_open_file_limit();

}  // namespace brellix::platform
