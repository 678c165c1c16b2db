// Whole writes and reads of a descriptor; failures as Io errors that carry
// the system's number ("cannot write: No space left on device").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace keldra::tracks {

Error io_error(int number, const std::string& what);

// Every byte, at `at` (pwrite) or at the descriptor's offset (write).
std::optional<Error> write_at(int fd, const char* data, std::size_t size, std::uint64_t at);
std::optional<Error> write_all(int fd, const char* data, std::size_t size);

// `size` bytes from `at` into `into`; an Io error when the file is shorter.
std::optional<Error> read_at(int fd, std::string& into, std::size_t size, std::uint64_t at);

}  // namespace keldra::tracks
