// A guard for requests that can never be met: a buffer larger than the
// machine's physical memory would only end in swapping or the OOM killer, so
// it fails at once as an allocation failure instead.
#pragma once

#include <cstdint>

namespace keldra {

std::uint64_t physical_memory_bytes();

// Throws std::bad_alloc when `bytes` exceed physical memory.
void check_memory_budget(std::uint64_t bytes);

// a * b, or std::bad_alloc when the product overflows 64 bits.
std::uint64_t checked_bytes(std::uint64_t count, std::uint64_t size);

}  // namespace keldra
