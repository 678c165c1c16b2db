/*
 * Asks the system for its physical memory on first use, keeps the answer for the process, and
 * refuses larger requests with std::bad_alloc without trying to allocate.
 */
#include "memory_budget.hpp"

#include <unistd.h>

#include <new>

namespace keldra {

std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return ~std::uint64_t{0};  // unknown: no limit
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }();
    return bytes;
}

void check_memory_budget(std::uint64_t bytes) {
    if (bytes > physical_memory_bytes()) throw std::bad_alloc();
}

}  // namespace keldra
