// The one place that picks a path: a scan request is scored by the fast path
// or by the reference it is tested against, with the same rows wherever the
// plain arithmetic is defined (see fast/fast_scan.hpp).
#pragma once

#include "engine.hpp"
#include "fast/fast_scan.hpp"
#include "model/prediction.hpp"
#include "model/request.hpp"
#include "reference/walk.hpp"

namespace keldra {

enum class Method { Reference, Fast };

// Used by one thread at a time; each path keeps its buffers from call to call.
struct Predictor {
    Method method = Method::Fast;
    ReferenceScan reference;
    FastScan fast;  // O(maxdn) and bounded

    Prediction predict(const Engine& engine, const ScanRequest& request);
};

}  // namespace keldra
