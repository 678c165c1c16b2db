// Switches of the fast path. The defaults are what every scan runs; tests
// turn a shortcut off to show that the rows do not depend on it.
#pragma once

namespace keldra {

struct FastOptions {
    // Off: every length is bisected plainly and no position or length is
    // skipped (the frontier search stays).
    bool shortcuts = true;
    // Off: the frontier search keeps dominance alone, which is exact too.
    bool gap_prune = true;
    // Off: every position is searched by the scalar search, even where the
    // CPU has vector lanes (KELDRA_LANES=portable does that for a process).
    bool lanes = true;
    // Widens the band around 0 where the plain arithmetic decides a sign.
    double margin_scale = 1.0;
};

}  // namespace keldra
