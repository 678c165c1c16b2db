/*
 * Loops over the system's read and write calls until the whole range is moved, since one call may
 * move only part of it. The two writers share one loop and differ only in the call they hand it.
 */
#include "file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keldra::tracks {

Error io_error(int number, const std::string& what) {
    return Error::io(IoFailure{number, what + ": " + std::strerror(number)});
}

namespace {

template <class Write>
std::optional<Error> write_loop(const char* data, std::size_t size, Write&& write) {
    while (size > 0) {
        const ssize_t done = write(data, size);
        if (done < 0) {
            // Interrupted before any byte moved, so the same range is tried again.
            if (errno == EINTR) continue;
            return io_error(errno, "cannot write");
        }
        // A call that takes nothing would repeat forever, so it ends as a full disk.
        if (done == 0) return io_error(ENOSPC, "cannot write");
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Error> write_at(int fd, const char* data, std::size_t size, std::uint64_t at) {
    return write_loop(data, size, [&](const char* from, std::size_t count) {
        const ssize_t done = ::pwrite(fd, from, count, static_cast<off_t>(at));
        // Keeps the file position in step with the loop: if 3 of 10 bytes land at 100, the other 7
        // go to 103.
        if (done > 0) at += static_cast<std::uint64_t>(done);
        return done;
    });
}

std::optional<Error> write_all(int fd, const char* data, std::size_t size) {
    return write_loop(data, size, [&](const char* from, std::size_t count) { return ::write(fd, from, count); });
}

std::optional<Error> read_at(int fd, std::string& into, std::size_t size, std::uint64_t at) {
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t done = ::pread(fd, into.data() + got, size - got, static_cast<off_t>(at + got));
        if (done < 0) {
            if (errno == EINTR) continue;
            return io_error(errno, "cannot read back");
        }
        // End of file sets no errno, hence the number 0.
        if (done == 0) return Error::io(IoFailure{0, "the finished bigWig is shorter than written"});
        got += static_cast<std::size_t>(done);
    }
    return std::nullopt;
}

}  // namespace keldra::tracks
