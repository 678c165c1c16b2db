// Whether the calling thread can throw a C++ exception without glibc ending
// the process. The first exception a thread throws makes libstdc++ allocate
// that thread's exception state, lazily, as thread-local data of a library
// loaded after start-up; when that allocation fails glibc prints "cannot
// allocate memory for thread-local data" and exits. An allocation failure is
// exactly when the core throws its first exception, so every entry point
// makes that state exist up front, while the call can still fail cleanly.
#pragma once

namespace keldra::py {

// True once this thread's exception state exists; false only when memory is
// too short to make it, and then nothing may be thrown on this thread.
bool ready_to_unwind() noexcept;

}  // namespace keldra::py
