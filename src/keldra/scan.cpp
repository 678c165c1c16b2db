/*
 * Sends a scan to the fast or the reference path, by the stored method.
 */
#include "scan.hpp"

namespace keldra {

Prediction Predictor::predict(const ScanLimits& limits, const ScanRequest& request) {
    if (method_ == Method::Fast) return fast_.predict(limits, request, expdbzed());
    return reference_.predict(limits, request);
}

}  // namespace keldra
