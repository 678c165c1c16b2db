/*
 * Hands out the predictions of one sequence in consecutive ranges of start positions. Creation
 * loads the input and builds the predictor; each next_output call then locks the state, scans the
 * next range and moves next_start past it.
 */
#include "stream.hpp"

#include <new>
#include <stdexcept>

#include "../error/fault.hpp"

namespace keldra {

Result<StreamState> StreamState::create(const Engine& engine, ByteSource& sequence,
                                       const ScanOptions& options) {
    auto input = Input::create(sequence, engine.maxnt, engine.wrap);
    if (!input) return input.error();
    // Predictor construction builds the shared energy table if needed, also
    // for a stream without start positions.
    return StreamState{std::move(input).value(), Predictor(options), 0};
}

Result<std::unique_ptr<Stream>> Stream::create(const Engine& engine, ByteSource& sequence,
                                               StreamOptions options) {
    auto state = StreamState::create(engine, sequence, options.scan);
    if (!state) return state.error();
    return std::unique_ptr<Stream>(
        new Stream(std::move(state).value(), std::move(options.before_scan)));
}

Stream::Step Stream::next_output(const Engine& engine, std::uint64_t chunk) {
    // This check sits outside the try block, so a chunk of 0 does not mark the stream failed.
    require(chunk >= 1, "stream chunk must be positive");
    std::lock_guard lock(mutex_);
    if (failed_) return Error::stream_poisoned();
    StreamState& state = state_;
    const std::uint64_t s = state.next_start;
    const std::uint64_t positions = state.input.positions;
    if (s >= positions) return std::optional<Prediction>();
    try {
        // With 10 positions, s = 8 and a chunk of 4, n is 2. Taking the minimum before adding also
        // keeps ALL_REMAINING from overflowing s + chunk.
        const std::uint64_t n = std::min(chunk, positions - s);
        const std::uint64_t e = s + n;
        const std::uint64_t context = state.input.maxnt - 1;
        const std::uint64_t size = state.input.nucleotides.size();
        // The last window reaches context nucleotides past its start. Testing context <= size
        // first keeps the subtraction from wrapping.
        require(context <= size && e <= size - context, "stream chunk leaves its sequence");
        if (before_scan_) before_scan_(s);
        const std::span<const Nucleotide> view(state.input.nucleotides.data() + s,
                                               static_cast<std::size_t>(n + context));
        Prediction record = state.predictor.predict(engine.limits(), ScanRequest{view, s, e});
        // The position advances only after the scan has returned, so a call that ran out of memory
        // can be repeated for the same range.
        state.next_start = e;
        return std::optional<Prediction>(std::move(record));
    } catch (const std::bad_alloc&) {
        throw;  // nothing handed out and the state intact: the stream may go on
    } catch (const std::length_error&) {
        throw;
    } catch (...) {
        failed_ = true;
        throw;
    }
}

}  // namespace keldra
