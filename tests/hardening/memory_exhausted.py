"""Run as a script by test_memory_exhausted.py: calls one entry point on a
thread with the process's memory used up, and prints how the call ended.

    memory_exhausted.py module ENTRY fresh|used
        ENTRY: predict, stream, next or run_batch; `used`: the thread has
        made one successful call before. Prints "ok" or "MemoryError".
    memory_exhausted.py command MIB STACK_MIB ARGS...
        Runs the console command with MIB MiB of address space to spare
        and, unless STACK_MIB is 0, threads of STACK_MIB MiB stacks; prints
        how many MiB the address space grew at its peak.

Memory is used up for real: the address-space limit is lowered to what the
process has mapped, then malloc is asked for blocks of every size until it
refuses, so even the few bytes a thread's first exception needs are gone.
"""

import array
import ctypes
import resource
import sys
import threading


def mapped_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()


def peak_mapped_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) << 10
    raise RuntimeError("no VmPeak")


def run_module(entry: str, used: bool) -> None:
    import keldra
    from keldra_cli import _tracks
    from keldra_cli.batch import Slice

    engine = keldra.Engine(2, 4)
    sequence = b"ACGCGT" * 100
    positions = _tracks.start_positions(len(sequence), 4, False)
    bases = _tracks.slice_bases(sequence, False, 0, positions, _tracks.reach(2, 4))
    stream = engine.stream(sequence, chunk=7)
    slices = [Slice(0, b"r", len(sequence), False, 0, positions, bases)]
    call = {
        "predict": lambda: engine.predict(sequence),
        "stream": lambda: engine.stream(sequence),
        "next": lambda: next(stream),
        "run_batch": lambda: _tracks.run_batch(engine, slices, kind="bed"),
    }[entry]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    held = array.array("Q", bytes(8 * 2_000_000))  # made before memory runs out
    outcome = ["no outcome"]

    def on_thread() -> None:
        if used:
            call()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes(), hard))
        count = 0
        try:
            # Large blocks first, then every small size: each has its own
            # free lists, which a first exception could otherwise draw on.
            for size in [1 << 16, 1 << 12, *range(1032, 7, -8)]:
                while count < len(held):
                    pointer = libc.malloc(size)
                    if not pointer:
                        break
                    held[count] = pointer
                    count += 1
            try:
                call()
                outcome[0] = "ok"
            except MemoryError:
                outcome[0] = "MemoryError"
        finally:
            for i in range(count):
                libc.free(held[i])
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    thread = threading.Thread(target=on_thread)
    thread.start()
    thread.join()
    print(outcome[0])


def run_command(spare_mib: int, stack_mib: int, args: list[str]) -> int:
    from keldra_cli import main

    if stack_mib:
        threading.stack_size(stack_mib << 20)
    before = peak_mapped_bytes()
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (spare_mib << 20), resource.RLIM_INFINITY))
    status = main.main(args)
    print((peak_mapped_bytes() - before) >> 20)
    return status


if __name__ == "__main__":
    if sys.argv[1] == "module":
        run_module(sys.argv[2], sys.argv[3] == "used")
    else:
        sys.exit(run_command(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]))
