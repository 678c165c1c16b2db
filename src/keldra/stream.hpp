// The prediction stream: one sequence scored chunk by chunk of start
// positions from one shared, locked state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "../error/result.hpp"
#include "engine.hpp"
#include "input.hpp"
#include "model/prediction.hpp"
#include "scan.hpp"

namespace keldra {

// How a stream scores; the defaults are what every caller but the tests wants.
struct StreamOptions {
    ScanOptions scan;
    // Run under the lock before each scan, given the range start: where a
    // test injects a fault while other steps wait for the lock.
    std::function<void(std::uint64_t)> before_scan;
};

struct StreamState {
    Input input;
    Predictor predictor;
    std::uint64_t next_start = 0;

    static Result<StreamState> create(const Engine& engine, ByteSource& sequence,
                                      const ScanOptions& options = {});
};

inline constexpr std::uint64_t ALL_REMAINING = ~std::uint64_t{0};

// The stream lock with the state it guards. A step that an internal fault
// escapes marks the stream failed; every later step reports StreamPoisoned.
class Stream {
public:
    // A record (possibly with no rows), or nullopt once exhausted.
    using Step = Result<std::optional<Prediction>>;

    static Result<std::unique_ptr<Stream>> create(const Engine& engine, ByteSource& sequence,
                                                  StreamOptions options = {});

    // chunk >= 1; ALL_REMAINING asks for every remaining start position.
    Step next_output(const Engine& engine, std::uint64_t chunk);

private:
    Stream(StreamState state, std::function<void(std::uint64_t)> before_scan)
        : state_(std::move(state)), before_scan_(std::move(before_scan)) {}

    std::mutex mutex_;
    bool failed_ = false;
    StreamState state_;
    std::function<void(std::uint64_t)> before_scan_;
};

}  // namespace keldra
