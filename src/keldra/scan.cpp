#include "scan.hpp"

namespace keldra {

Prediction Predictor::predict(const Engine& engine, const ScanRequest& request) {
    const ScanLimits limits{engine.mindn, engine.maxdn, engine.maxnt, engine.threshold};
    if (method_ == Method::Fast) return fast_.predict(limits, request, expdbzed());
    return reference_.predict(limits, request);
}

}  // namespace keldra
