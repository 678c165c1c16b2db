// The one place that picks a path: a scan request is scored by the fast path
// or by the reference it is tested against, with the same rows wherever the
// plain arithmetic is defined (see fast/fast_scan.hpp).
#pragma once

#include "fast/fast_scan.hpp"
#include "fast/options.hpp"
#include "model/prediction.hpp"
#include "model/request.hpp"
#include "reference/walk.hpp"

namespace keldra {

enum class Method { Reference, Fast };

// How a scan runs; the defaults are what the module and the scanner use.
struct ScanOptions {
    Method method = Method::Fast;
    FastOptions fast;
};

// Used by one thread at a time; each path keeps its buffers from call to call.
class Predictor {
public:
    explicit Predictor(ScanOptions options = {}) : method_(options.method), fast_(options.fast) {}

    Prediction predict(const ScanLimits& limits, const ScanRequest& request);

private:
    Method method_;
    ReferenceScan reference_;
    FastScan fast_;  // O(maxdn) and bounded
};

}  // namespace keldra
