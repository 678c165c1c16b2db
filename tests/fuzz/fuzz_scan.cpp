// Scanning arbitrary bytes with small windows: the fast scan, the reference
// scan and the stream agree, rows are well formed, and scores are positive
// and finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "keldra/engine.hpp"
#include "keldra/stream.hpp"
#include "keldra/scan.hpp"

namespace {

// Every row is a window of whole steps within the engine's lengths, starts
// after the row before it, and has a positive finite score.
void check_rows(const keldra::Prediction& p, const keldra::Engine& e) {
    const std::size_t rows = p.start.size();
    if (p.end.size() != rows || p.kdscore.size() != rows) std::abort();
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint64_t length = p.end[r] - p.start[r];
        if (p.end[r] < p.start[r] || length % 2 != 0 || length < 2 * e.mindn || length > 2 * e.maxdn) std::abort();
        if (r > 0 && p.start[r] <= p.start[r - 1]) std::abort();
        if (!std::isfinite(p.kdscore[r]) || !(p.kdscore[r] > 0.0)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t maxdn = 1 + (data[0] & 0x07);
    const std::uint64_t mindn = 1 + (data[1] & 0x07) % maxdn;
    const bool wrap = data[0] & 0x80;
    const double threshold = (data[1] >> 4) * 40.0;
    const std::uint64_t chunk = data[2] == 0xFF ? keldra::ALL_REMAINING : 1 + data[2] % 37;
    const auto engine = keldra::Engine::create(mindn, maxdn, threshold, wrap);
    if (!engine) std::abort();
    const keldra::Engine& e = engine.value();

    keldra::MemorySource once(data + 3, size - 3);
    const auto whole = e.predict(once);
    keldra::MemorySource streamed(data + 3, size - 3);
    auto stream = keldra::Stream::create(e, streamed);
    if (whole.ok() != stream.ok()) std::abort();
    if (!whole) {
        if (whole.error().kind() != stream.error().kind() || whole.error().byte() != stream.error().byte()) std::abort();
        return 0;
    }
    check_rows(whole.value(), e);

    keldra::MemorySource again(data + 3, size - 3);
    const auto input = keldra::Input::create(again, e.maxnt, e.wrap);
    if (!input) std::abort();
    if (input.value().positions > 0) {
        keldra::Predictor reference(keldra::ScanOptions{.method = keldra::Method::Reference});
        const auto& codes = input.value().nucleotides;
        if (!(reference.predict(e.limits(), keldra::ScanRequest{codes, 0, input.value().positions}) == whole.value()))
            std::abort();
    }

    keldra::Prediction joined;
    for (;;) {
        auto step = stream.value()->next_output(e, chunk);
        if (!step) std::abort();
        if (!step.value()) break;
        auto& part = *step.value();
        check_rows(part, e);
        joined.append(part);
    }
    if (!(joined == whole.value())) std::abort();
    return 0;
}
