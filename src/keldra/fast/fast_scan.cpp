#include "fast_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../../error/fault.hpp"
#include "../model/twist.hpp"
#include "score_table.hpp"
#include "threshold_cut.hpp"

namespace keldra {

namespace c = constants;

// A length w cannot reach the cut x when its exact balance there exceeds the
// certainty margin M: then the computed balance is positive at every probe up
// to x and the bisection ends above x. With tau = target - M, ratio(x) < tau
// follows from sum over twist_j > tau of e_j (twist_j - tau) < tau B (the
// other terms are not positive), and e_j / B = S_j psi_j with
// psi_j = exp(c (x - t_j)^2 - c x^2 - K). The factors of the best conformation
// over steps l..l+j form one path of conformations, so their product is at
// most the largest product over all paths of those steps (with either
// conformation before step l), which a two-state recurrence gives; summing
// those bounds over the placements bounds S_j (roundings: a relative
// 2 w 2^-53, far inside the 1e-9 allowed for). Over long segments the
// products fall below the normal range: there each rounding errs by at most
// 2^-1075 in absolute terms and later factors (at most 1) only shrink it, so
// a term is low by at most 2 n 2^-1075 times its weight; over at most n^2
// terms (n <= 299) that is below the largest weight times 2^-1000, which is
// added to every bound.
constexpr std::size_t PRECHECK_STEPS = CONTRIBUTING_LENGTHS;

void FastScan::prepare_precheck(std::size_t mindn, double cut, const EnergyTable& f) {
    const std::size_t n = n_;
    precheck_ = options_.shortcuts && cut < c::UPPER_PROBE && mindn <= n && n <= PRECHECK_STEPS;
    if (!precheck_) return;
    psi_.assign(n, 0.0);
    tau_.assign(n + 1, 0.0);
    first_long_.assign(n + 1, n);
    for (auto& row : by_row_) row.assign(n, 0.0);
    column_as_.assign(n, 0.0);
    column_sa_.assign(n, 0.0);
    excess_.assign(n + 1, 0.0);
    std::vector<double>& twist = twist_pre_;
    twist_changes(n, twist);
    for (std::size_t j = 0; j < n; ++j) {
        const double t = twist[j];
        psi_[j] = std::exp(c::SQUARE_COEFFICIENT * (t * t - 2.0 * cut * t) - c::B_FORM_CONSTANT);
    }
    for (std::size_t w = mindn; w <= n; ++w) {
        tau_[w] = static_cast<double>(w) * c::HALF_TWIST_PER_STEP - certainty_margin(w);
        std::size_t j = 0;
        while (j < w && !(twist[j] > tau_[w])) ++j;
        first_long_[w] = j;
    }
    slide_tau_ = tau_[mindn];
    for (std::size_t w = mindn; w <= n; ++w) slide_tau_ = std::min(slide_tau_, tau_[w]);
    slide_weight_.assign(n, 0.0);
    slide_weight_suffix_.assign(n + 1, 0.0);
    double largest = 1.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (twist[j] > slide_tau_) slide_weight_[j] = psi_[j] * (twist[j] - slide_tau_);
        largest = std::max(largest, psi_[j] * twist[j]);
    }
    for (std::size_t j = n; j-- > 0;) slide_weight_suffix_[j] = slide_weight_suffix_[j + 1] + slide_weight_[j];
    underflow_slack_ = std::ldexp(largest, -1000);
    for (std::size_t i = 0; i < STEP_KINDS; ++i) {
        StepFactors& s = step_factors_[i];
        for (std::size_t r = 0; r < CONTEXT_ROWS; ++r) s.f[r] = f[r][i];
        s.first_as = std::max(f[ROW_AS_AFTER_AS][i], f[ROW_AS_AFTER_SA][i]);
        s.first_sa = std::max(f[ROW_SA_AFTER_SA][i], f[ROW_SA_AFTER_AS][i]);
    }
    for (int p = 0; p < 2; ++p) {
        slide_sums_[p].assign(n, 0.0);
        slide_valid_[p] = false;
    }
}

// Every length w at once: its excess sums, over j >= first_long[w] and the
// placements within w steps, S-bounds times psi_j (twist_j - tau_w). Each term
// is at most weight_j = psi_j (twist_j - tau_min) times the path bound of the
// same segment, and the placements within w steps are among those within n,
// so the excess of every w is at most the sum over all segments of the window
// of weight_j times their path bound; below tau_min (<= every tau_w) rules out
// every length. That sum is kept per first step l: sums[l] = sum over the
// segments starting at l. At position i + 2 the segments starting at l are
// those of i starting at l + 1 plus the one from l to the new last step. At
// l = 0 the kept terms let the first step follow either conformation, which
// only enlarges them (the first step's factors are among those maxima).
// Roundings: each term and sum a relative (3 n + 8) 2^-53, far inside 1e-9.
//
// Once the products are so small that all segments still to come (longer,
// with products no larger) weigh less than 1e-12 tau_min together, that
// bound is added at the current start instead (kept there at least as long
// as the segments it stands for) and the walk stops.
void FastScan::slide_add_segments_ending_at(std::size_t e, double* sums) const {
    // g_as / g_sa: largest product of the factors of steps l + 1..e over the
    // paths with step l in AS / SA.
    double g_as = 1.0, g_sa = 1.0;
    const double* weight = slide_weight_.data() + e;
    const double negligible = 1e-12 * slide_tau_;
    for (std::size_t l = e + 1; l-- > 0;) {
        const double tail = std::max(g_as, g_sa) * slide_weight_suffix_[e - l];
        if (tail < negligible) {
            sums[l] += tail;
            return;
        }
        const StepFactors& s = step_factors_[steps_[l]];
        const double first_as = l == 0 ? s.f[ROW_AS_AFTER_AS] : s.first_as;
        const double first_sa = l == 0 ? s.f[ROW_SA_AFTER_SA] : s.first_sa;
        sums[l] += *(weight - l) * std::max(first_as * g_as, first_sa * g_sa);
        const double as = std::max(s.f[ROW_AS_AFTER_AS] * g_as, s.f[ROW_SA_AFTER_AS] * g_sa);
        const double sa = std::max(s.f[ROW_AS_AFTER_SA] * g_as, s.f[ROW_SA_AFTER_SA] * g_sa);
        g_as = as;
        g_sa = sa;
    }
}

bool FastScan::slid_bound_below_cut(std::uint64_t i) {
    const std::size_t n = n_;
    const int p = static_cast<int>(i % 2);
    double* sums = slide_sums_[p].data();
    if (slide_valid_[p] && slide_next_[p] == i) {
        std::memmove(sums, sums + 1, (n - 1) * sizeof(double));
        sums[n - 1] = 0.0;
        slide_add_segments_ending_at(n - 1, sums);
    } else {
        std::fill(sums, sums + n, 0.0);
        for (std::size_t e = 0; e < n; ++e) slide_add_segments_ending_at(e, sums);
        slide_valid_[p] = true;
    }
    slide_next_[p] = i + 2;
    double total = 0.0;
    for (std::size_t l = 0; l < n; ++l) total += sums[l];
    return (total + underflow_slack_) * (1.0 + 1e-9) < slide_tau_;
}

bool FastScan::every_length_above_cut(std::size_t mindn, const EnergyTable& f) {
    const std::size_t n = n_;
    // Factors of each step by context row, and the paths of single steps
    // (the first step of the window has no step before it).
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = steps_[k];
        for (std::size_t r = 0; r < CONTEXT_ROWS; ++r) by_row_[r][k] = f[r][i];
        column_as_[k] = k == 0 ? f[ROW_AS_AFTER_AS][i] : std::max(f[ROW_AS_AFTER_AS][i], f[ROW_AS_AFTER_SA][i]);
        column_sa_[k] = k == 0 ? f[ROW_SA_AFTER_SA][i] : std::max(f[ROW_SA_AFTER_SA][i], f[ROW_SA_AFTER_AS][i]);
    }
    std::fill(excess_.begin(), excess_.end(), 0.0);
    const std::size_t first = first_long_[mindn];
    const double* f0 = by_row_[0].data();
    const double* f1 = by_row_[1].data();
    const double* f2 = by_row_[2].data();
    const double* f3 = by_row_[3].data();
    double* as_col = column_as_.data();
    double* sa_col = column_sa_.data();
    for (std::size_t j = 0; j < n; ++j) {
        // as_col[l] / sa_col[l]: largest product of factors over the paths of
        // steps l..l+j that end in AS / SA.
        if (j > 0) {
            for (std::size_t l = 0; l + j < n; ++l) {
                const double as = as_col[l], sa = sa_col[l];
                const double as_next = std::max(as * f0[l + j], sa * f2[l + j]);
                const double sa_next = std::max(sa * f1[l + j], as * f3[l + j]);
                as_col[l] = as_next;
                sa_col[l] = sa_next;
            }
        }
        if (j < first) continue;
        // The bound of S_j(w) sums the first w - j placements; add in increasing w.
        double prefix = 0.0;
        std::size_t m = 0;
        for (std::size_t w = std::max(mindn, j + 1); w <= n; ++w) {
            while (m < w - j) {
                prefix += std::max(as_col[m], sa_col[m]);
                ++m;
            }
            if (j < first_long_[w]) continue;
            excess_[w] += prefix * psi_[j] * (twist_pre_[j] - tau_[w]);
            if (!((excess_[w] + underflow_slack_) * (1.0 + 1e-9) < tau_[w])) return false;
        }
    }
    return true;
}

void FastScan::evaluate(std::size_t mindn, double cut, const EnergyTable& table, PositionResult& out) {
    search.run(steps_, n_);
    evaluate_from(search, mindn, cut, table, out);
}

// Walks back from the best prefix of length w until it joins `path`, the
// nodes of the previous length's conformation (path_len of them), updating
// both; returns where they join: only the steps from there on changed.
template <class Search>
std::size_t walk_back(const Search& search, std::size_t w, std::size_t path_len, std::uint32_t* path,
                      DiNucleotide* conformation) {
    std::uint32_t at = search.winner(w);
    std::size_t d = w;
    while (d > 0 && !(d <= path_len && path[d - 1] == at)) {
        const auto& node = search.node(at);  // a reference, or a value kept alive
        path[d - 1] = at;
        conformation[d - 1] = node.conformation;
        at = node.parent;
        --d;
    }
    return d;
}

template <class Search>
void FastScan::evaluate_from(const Search& search, std::size_t mindn, double cut, const EnergyTable& table,
                             PositionResult& out) {
    const std::size_t n = n_;
    double best_dl = c::UPPER_PROBE;
    std::size_t best_len = 0;
    std::size_t path_len = 0;  // path_[0..path_len) are the nodes of conformation_
    const bool order = keeps_lengths();
    for (std::size_t w = mindn; w <= n; ++w) {
        const std::size_t common = walk_back(search, w, path_len, path_.data(), conformation_.data());
        for (std::size_t k = common; k < w; ++k) {
            factors_[k] = table[step_row(conformation_.data(), k)][steps_[k]];
        }
        path_len = w;
        linking.load(std::span<const double>(factors_.data(), w), common);
        if (order) {
            linking.keep();
            continue;
        }
        // A length certainly above the best so far cannot replace it, and one
        // certainly above the cut cannot give a reported row: either way the
        // reported row (or its absence) does not depend on it.
        if (linking.certainly_above(std::min(best_dl, cut))) continue;
        const double dl = linking.linking_difference();
        if (best_dl > dl) {
            best_dl = dl;
            best_len = w;
        }
    }
    if (order) best_of_kept(mindn, cut, out, best_dl, best_len);
    finish(search, best_dl, best_len, out);
}

// Every length mindn..n kept: first a look at each from one common point,
// all at once; the roots are then found in the order of their estimates, so
// that the best is usually found first and the others are ruled out by one
// look at the best, again all at once.
void FastScan::best_of_kept(std::size_t mindn, double cut, const PositionResult& before, double& best_dl,
                            std::size_t& best_len) {
    const std::size_t n = n_;
    // Where the roots are likely: at the position two before (whose steps are
    // these shifted by one) if it had a root, else at the last one found.
    const double likely = before.valid && before.best_dl < c::UPPER_PROBE ? before.best_dl : look_;
    const double first_look = std::min(cut, likely);
    std::size_t looks = 0;
    for (std::size_t w = mindn; w <= n; ++w) looked_[looks++] = w;
    linking.look_at_kept(std::span<const std::size_t>(looked_.data(), looks), first_look, look_estimates_,
                         look_above_);
    std::size_t count = 0;
    for (std::size_t i = 0; i < looks; ++i) {
        // A length certainly above the cut cannot give a reported row.
        if (look_above_[i] && first_look == cut) continue;
        candidates_[count++] = Candidate{look_estimates_[i], looked_[i]};
    }
    if (count == 0) return;
    // The lowest estimate (then the shortest length) first: usually the best.
    std::size_t likeliest = 0;
    for (std::size_t i = 1; i < count; ++i)
        if (candidates_[i] < candidates_[likeliest]) likeliest = i;
    std::swap(candidates_[0], candidates_[likeliest]);
    double looked_at = first_look;  // the bound the lengths left were last looked at
    bool ordered = false;            // the lengths left in the order of their estimates
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t w = candidates_[i].length;
        const double bound = std::min(best_dl, cut);
        if (i > 0) {
            // Certainly above the best so far (or the cut): it cannot replace it.
            if (linking.kept_known_above(w, bound)) continue;
            if (looked_at != bound || !ordered) {
                // A lower bound: every length left is looked at from there.
                // Those not ruled out are taken in the order of their
                // estimates (insertion sort: estimates are never NaN).
                if (looked_at != bound) {
                    looks = 0;
                    for (std::size_t j = i; j < count; ++j)
                        if (!linking.kept_known_above(candidates_[j].length, bound))
                            looked_[looks++] = candidates_[j].length;
                    linking.look_at_kept(std::span<const std::size_t>(looked_.data(), looks), bound,
                                         look_estimates_, look_above_);
                    looked_at = bound;
                }
                ordered = true;
                std::size_t left = i;
                for (std::size_t j = i; j < count; ++j)
                    if (!linking.kept_known_above(candidates_[j].length, bound)) candidates_[left++] = candidates_[j];
                count = left;
                for (std::size_t j = i + 1; j < count; ++j)
                    for (std::size_t k = j; k > i && candidates_[k] < candidates_[k - 1]; --k)
                        std::swap(candidates_[k], candidates_[k - 1]);
                if (i == count) break;
                w = candidates_[i].length;
            }
        }
        linking.select(w);
        const double dl = linking.linking_difference();
        // The lowest value wins and of equal ones the shortest length, as
        // in the plain scan's increasing order.
        if (best_dl > dl || (best_dl == dl && best_len != 0 && w < best_len)) {
            best_dl = dl;
            best_len = w;
        }
    }
}

template <class Search>
void FastScan::finish(const Search& search, double best_dl, std::size_t best_len, PositionResult& out) {
    if (best_dl < c::UPPER_PROBE) look_ = best_dl;
    out.best_dl = best_dl;
    out.best_len = best_len;
    out.conformation.resize(best_len);
    search.conformation(best_len, out.conformation);
    out.valid = true;
}

// The partition sums of every length of up to four searched lanes at once,
// each lane's conformations walked as evaluate_from walks them.
void FastScan::sum_in_lanes(const LaneKernel& kernel, const std::uint8_t* lanes, std::size_t count,
                            std::size_t mindn, const EnergyTable& table) {
    const std::size_t n = n_;
    require(count <= LaneSums::LANES, "more lanes than the sums hold");
    LaneBatch::View views[LaneSums::LANES];
    const std::uint8_t* lane_steps[LaneSums::LANES] = {};
    for (std::size_t q = 0; q < count; ++q) {
        views[q] = batch_.view(lanes[q]);
        lane_steps[q] = batch_.lane_steps(lanes[q]);
    }
    std::size_t path_len = 0;
    for (std::size_t w = mindn; w <= n; ++w) {
        std::size_t from = w;  // the first row some lane's new factors change
        for (std::size_t q = 0; q < count; ++q) {
            std::uint32_t* path = lane_path_[q].data();
            DiNucleotide* conformation = lane_conformation_[q].data();
            const std::size_t common = walk_back(views[q], w, path_len, path, conformation);
            const std::uint8_t* steps = lane_steps[q];
            for (std::size_t k = common; k < w; ++k)
                sums_.chain(k)[q] = table[step_row(conformation, k)][steps[k]];
            from = std::min(from, common + 1);
        }
        path_len = w;
        // The shortest length starts every row afresh.
        sums_.extend_rows(kernel, w == mindn ? 1 : from, w);
        sums_.keep(w, count);
    }
}

Prediction FastScan::predict(const ScanLimits& limits, const ScanRequest& request, const EnergyTable& table) {
    Prediction out;
    if (request.end <= request.start) return out;
    // Lengths beyond CONTRIBUTING_LENGTHS give 50.0 and never replace the best,
    // so neither they nor the search beyond them can change a row.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(limits.maxdn, CONTRIBUTING_LENGTHS));
    const std::size_t mindn = limits.mindn <= n ? static_cast<std::size_t>(limits.mindn) : n + 1;
    const double cut = linking_cut(limits.threshold);
    if (!prepared_ || n != n_) {
        prepared_ = false;  // stays false if an allocation below fails
        steps_.assign(n, 0);
        conformation_.assign(n, DiNucleotide::AS);
        factors_.assign(n, 0.0);
        path_.assign(n, 0);
        candidates_.assign(n + 1, Candidate{});
        looked_.assign(n + 1, 0);
        look_estimates_.assign(n + 1, 0.0);
        look_above_.assign(n + 1, 0);
        linking.prepare(n);
        n_ = n;
        prepared_ = true;
    }
    for (PositionResult& r : recent_) r.valid = false;
    prepare_precheck(mindn, cut, table);

    const LaneKernel& kernel = lane_kernel();
    if (options_.lanes && kernel.width != 0 && n >= 1 && mindn <= n && cut >= 0.0) {
        scan_in_lanes(kernel, limits, request, table, mindn, cut, out);
    } else {
        scan_one_by_one(limits, request, table, mindn, cut, out);
    }
    return out;
}

void FastScan::load_steps(const Nucleotide* window) {
    for (std::size_t k = 0; k < n_; ++k)
        steps_[k] = static_cast<std::uint8_t>(step_index(window[2 * k], window[2 * k + 1]));
}

void FastScan::scan_one_by_one(const ScanLimits& limits, const ScanRequest& request, const EnergyTable& table,
                               std::size_t mindn, double cut, Prediction& out) {
    const std::size_t n = n_;
    const std::uint64_t maxnt = limits.maxnt;
    const std::uint64_t count = request.end - request.start;
    for (std::uint64_t i = 0; i < count; ++i) {
        require(i < request.view.size() && request.view.size() - i >= maxnt, "window leaves the scan view");
        if (cut < 0.0) continue;  // no value the scan can produce scores that high
        const Nucleotide* window = request.view.data() + i;
        PositionResult& slot = recent_[i % 2];
        const PositionResult* result = nullptr;
        PositionResult empty;
        if (mindn <= n) {
            load_steps(window);
            const PositionResult& previous = recent_[(i + 1) % 2];
            if (precheck_ && (slid_bound_below_cut(i) || every_length_above_cut(mindn, table))) continue;
            if (slot.valid && std::memcmp(slot.steps.data(), steps_.data(), n) == 0) {
                result = &slot;
            } else if (previous.valid && std::memcmp(previous.steps.data(), steps_.data(), n) == 0) {
                slot = previous;
                result = &slot;
            } else {
                evaluate(mindn, cut, table, slot);
                slot.steps.assign(steps_.begin(), steps_.end());
                result = &slot;
            }
        } else {
            empty.best_dl = c::UPPER_PROBE;
            result = &empty;
        }
        if (result->best_dl > cut) continue;  // every value above the cut scores below the threshold
        out.append_if_reaches(limits.threshold, request.start + i, grid_score(result->best_dl), window,
                              result->conformation);
    }
}

void FastScan::scan_in_lanes(const LaneKernel& kernel, const ScanLimits& limits, const ScanRequest& request,
                             const EnergyTable& table, std::size_t mindn, double cut, Prediction& out) {
    const std::size_t n = n_;
    const std::uint64_t maxnt = limits.maxnt;
    const std::size_t width = kernel.width;
    if (batch_.depth() != n || batch_.width() != width) batch_.prepare(n, width);
    for (int p = 0; p < 2; ++p) {
        planned_steps_[p].resize(n);
        planned_valid_[p] = false;
    }
    const bool sums_in_lanes = kernel.extend_rows != nullptr && keeps_lengths();
    if (sums_in_lanes && (sums_.depth() != n || sums_.stride() != linking.kept_stride())) {
        sums_.prepare(n, linking.kept_stride());
        for (std::size_t q = 0; q < LaneSums::LANES; ++q) {
            lane_path_[q].assign(n, 0);
            lane_conformation_[q].assign(n, DiNucleotide::AS);
        }
    }
    const double* slack = search.prune_slack(n);
    const std::uint64_t count = request.end - request.start;
    std::uint64_t i = 0;
    while (i < count) {
        // Plan positions until the lanes are full: the same decisions as the
        // scan one by one, taken on the steps alone.
        planned_.clear();
        std::size_t lanes = 0;
        for (; i < count && lanes < width; ++i) {
            require(i < request.view.size() && request.view.size() - i >= maxnt, "window leaves the scan view");
            const Nucleotide* window = request.view.data() + i;
            load_steps(window);
            if (precheck_ && (slid_bound_below_cut(i) || every_length_above_cut(mindn, table))) continue;
            std::vector<std::uint8_t>& slot = planned_steps_[i % 2];
            const std::vector<std::uint8_t>& previous = planned_steps_[(i + 1) % 2];
            if (planned_valid_[i % 2] && std::memcmp(slot.data(), steps_.data(), n) == 0) {
                planned_.push_back({i, Plan::SameAsSlot, 0});
                continue;
            }
            if (planned_valid_[(i + 1) % 2] && std::memcmp(previous.data(), steps_.data(), n) == 0) {
                planned_.push_back({i, Plan::SameAsPrevious, 0});
            } else {
                batch_.set_lane(lanes, steps_.data());
                planned_.push_back({i, Plan::Search, static_cast<std::uint8_t>(lanes)});
                ++lanes;
            }
            std::memcpy(slot.data(), steps_.data(), n);
            planned_valid_[i % 2] = true;
        }
        if (lanes > 0) batch_.run(kernel, slack);
        // The lanes searched in full have their partition sums formed four at
        // a time when the first of the four is reached; `group` counts those
        // of sum_group_ already scored.
        std::size_t group = 0, group_size = 0;
        for (std::size_t at = 0; at < planned_.size(); ++at) {
            const Planned& p = planned_[at];
            PositionResult& slot = recent_[p.i % 2];
            if (p.plan == Plan::SameAsPrevious) {
                slot = recent_[(p.i + 1) % 2];
            } else if (p.plan == Plan::Search) {
                if (batch_.overflowed(p.lane) || !sums_in_lanes) {
                    std::memcpy(steps_.data(), batch_.lane_steps(p.lane), n);
                    if (batch_.overflowed(p.lane)) evaluate(mindn, cut, table, slot);
                    else evaluate_from(batch_.view(p.lane), mindn, cut, table, slot);
                } else {
                    if (group == group_size) {
                        group = group_size = 0;
                        for (std::size_t j = at; j < planned_.size() && group_size < LaneSums::LANES; ++j)
                            if (planned_[j].plan == Plan::Search && !batch_.overflowed(planned_[j].lane))
                                sum_group_[group_size++] = planned_[j].lane;
                        sum_in_lanes(kernel, sum_group_, group_size, mindn, table);
                    }
                    linking.use_kept(sums_.kept(group++), mindn, n);
                    double best_dl = c::UPPER_PROBE;
                    std::size_t best_len = 0;
                    best_of_kept(mindn, cut, slot, best_dl, best_len);
                    finish(batch_.view(p.lane), best_dl, best_len, slot);
                }
            }
            if (slot.best_dl > cut) continue;  // every value above the cut scores below the threshold
            const Nucleotide* window = request.view.data() + p.i;
            out.append_if_reaches(limits.threshold, request.start + p.i, grid_score(slot.best_dl), window,
                                  slot.conformation);
        }
    }
}

}  // namespace keldra
