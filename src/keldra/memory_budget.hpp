// A guard for requests that can never be met: a buffer larger than the
// machine's physical memory would only end in swapping or the OOM killer, so
// it fails at once as an allocation failure instead.
#pragma once

#include <cstdint>

namespace keldra {

std::uint64_t physical_memory_bytes();

// Throws std::bad_alloc when `bytes` exceed physical memory.
void check_memory_budget(std::uint64_t bytes);

}  // namespace keldra
