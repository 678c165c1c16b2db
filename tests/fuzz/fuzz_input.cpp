// Reading arbitrary bytes: either an Error for the first bad byte, or codes
// that satisfy the Input invariants and the circular extension rule.
#include <cstdint>
#include <cstdlib>

#include "error/fault.hpp"
#include "keldra/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t maxnt = 1 + (data[0] & 0x3F);
    const bool wrap = data[0] & 0x40;
    keldra::MemorySource source(data + 1, size - 1);
    const auto input = keldra::Input::create(source, maxnt, wrap);
    if (!input) {
        if (input.error().kind() != keldra::ErrorKind::InvalidNucleotide) std::abort();
        return 0;
    }
    const auto& in = input.value();
    const std::size_t n = size - 1;
    if (in.positions != 0 && in.nucleotides.size() != in.positions + maxnt - 1) std::abort();
    if (wrap && n > 0 && in.positions != n) std::abort();
    if (!wrap && in.positions != (n >= maxnt ? n - maxnt + 1 : 0)) std::abort();
    for (std::size_t i = 0; i < in.nucleotides.size(); ++i) {
        if (static_cast<std::uint8_t>(in.nucleotides[i]) > 4) std::abort();
        if (i >= n && in.nucleotides[i] != in.nucleotides[i % n]) std::abort();
    }
    return 0;
}
