#include "scan.hpp"

namespace keldra {

Prediction Predictor::predict(const Engine& engine, const ScanRequest& request) {
    const ScanLimits limits{engine.mindn, engine.maxdn, engine.maxnt, engine.threshold};
    if (method == Method::Fast) return fast.predict(limits, request, *reference.table);
    return reference.predict(limits, request);
}

}  // namespace keldra
