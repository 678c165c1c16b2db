#include "unwind_ready.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>

namespace keldra::py {
namespace {

// Above malloc's per-thread cache, below its mmap threshold: the probe comes
// from the thread's arena and goes back to it, where the small blocks glibc
// then takes for the exception state (and a longer table of the thread's
// thread-local blocks) are found without asking the system for more.
constexpr std::size_t PROBE_BYTES = 16 * 1024;

// Marks the threads that are ready, so the probe runs once per thread. A
// thread key lives in the thread's own descriptor: reading it allocates
// nothing, unlike the thread-local data it stands in for.
struct ReadyThreads {
    pthread_key_t key{};
    bool usable = pthread_key_create(&key, nullptr) == 0;
};

ReadyThreads ready_threads;  // made when the module is loaded, never destroyed before exit

}  // namespace

bool ready_to_unwind() noexcept {
    if (ready_threads.usable && pthread_getspecific(ready_threads.key) != nullptr) return true;
    void* probe = std::malloc(PROBE_BYTES);
    if (probe == nullptr) return false;
    std::free(probe);
    // Reads the thread's exception state, which allocates it on first use;
    // the library declares the call pure, so only a kept result keeps it.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
    // A key past the descriptor's first block may need memory to be set;
    // if that fails the probe simply runs again on the next call.
    if (ready_threads.usable) (void)pthread_setspecific(ready_threads.key, &ready_threads);
    return true;
}

}  // namespace keldra::py
