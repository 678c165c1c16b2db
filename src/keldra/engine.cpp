#include "engine.hpp"

#include "../error/fault.hpp"
#include "scan.hpp"

namespace keldra {

Result<Engine> Engine::create(std::uint64_t mindn, std::uint64_t maxdn, double threshold, bool wrap) {
    // A zero length can only come from a caller that skipped the binding's
    // check; it breaks the same rule as mindn > maxdn.
    if (mindn == 0 || maxdn == 0 || mindn > maxdn) return Error::window_lengths(mindn, maxdn);
    if (!(threshold >= 0.0)) return Error::invalid_threshold(threshold);
    if (maxdn > MAX_WINDOW_DINUCLEOTIDES) return Error::window_too_large(maxdn);
    return Engine{mindn, maxdn, 2 * maxdn, threshold, wrap};
}

Result<Prediction> Engine::predict(ByteSource& source) const {
    auto input = Input::create(source, maxnt, wrap);
    if (!input) return input.error();
    const Input& in = input.value();
    if (in.positions == 0) return Prediction{};
    const std::uint64_t needed = in.positions + (maxnt - 1);
    require(in.nucleotides.size() >= needed, "input shorter than its start positions need");
    Predictor predictor;
    return predictor.predict(limits(), ScanRequest{std::span(in.nucleotides.data(), needed), 0, in.positions});
}

}  // namespace keldra
