/*
 * Turns scored windows into at most one value per base within [from, to), appended in increasing
 * base order. A window counts either at its centre alone or over all the bases it covers, and
 * where several meet on a base the highest score wins. On a circular record, positions past the
 * end wrap to the start before they are clipped to the range.
 */
#include "placement.hpp"

#include <algorithm>
#include <queue>
#include <utility>

#include "../error/fault.hpp"

namespace keldra::tracks {
namespace {

struct Span {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    double score = 0.0;
};

void place_centres(std::span<const Window> windows, std::uint64_t length, bool circular,
                   std::uint64_t from, std::uint64_t to, std::vector<std::int64_t>& bases,
                   std::vector<double>& values) {
    std::vector<std::pair<std::uint64_t, double>> points;
    points.reserve(windows.size());
    for (const Window& window : windows) {
        if (window.end == window.start) continue;
        std::uint64_t base = centre_base(window);
        // The centre of a window across the origin may lie past the end: base 103 of a ring of 100
        // is base 3.
        if (circular) base %= length;
        if (base >= from && base < to) points.emplace_back(base, window.score);
    }
    // Centres of windows of several lengths do not follow their starts.
    std::sort(points.begin(), points.end());
    for (std::size_t i = 0; i < points.size();) {
        const std::uint64_t base = points[i].first;
        double best = points[i].second;
        // Sorting put equal bases side by side, so one pass folds each run into a single value.
        for (++i; i < points.size() && points[i].first == base; ++i)
            best = std::max(best, points[i].second);
        bases.push_back(static_cast<std::int64_t>(base));
        values.push_back(best);
    }
}

void place_cover(std::span<const Window> windows, std::uint64_t length, bool circular,
                 std::uint64_t from, std::uint64_t to, std::vector<std::int64_t>& bases,
                 std::vector<double>& values) {
    std::vector<Span> spans;
    spans.reserve(windows.size());
    auto add = [&](std::uint64_t a, std::uint64_t b, double score) {
        // Clipping comes before the sweep, so the sweep's cost follows the requested range and not
        // the windows' full extent.
        a = std::max(a, from);
        b = std::min(b, to);
        if (a < b) spans.push_back({a, b, score});
    };
    for (const Window& window : windows) {
        const std::uint64_t size = window.end - window.start;
        if (size == 0) continue;
        if (!circular) {
            add(window.start, window.end, window.score);
            continue;
        }
        // A ring's window in at most two pieces: to the end, then from 0.
        const std::uint64_t start = window.start % length;
        // A window as long as the ring covers each base, wherever it starts; cut in two, its
        // pieces could overlap.
        if (size >= length) {
            add(0, length, window.score);
        } else {
            add(start, std::min(start + size, length), window.score);
            // With length 100, start 90 and size 20 the pieces are [90, 100) and [0, 10).
            if (start + size > length) add(0, start + size - length, window.score);
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.from < b.from; });
    // A sweep over the bases: the live spans by score, each dropped once
    // the sweep passes its end; between two events one span is highest.
    std::priority_queue<std::pair<double, std::uint64_t>> live;  // score, end
    std::size_t next = 0;
    std::uint64_t at = 0;
    while (next < spans.size() || !live.empty()) {
        // Nothing is live, so the sweep jumps over the uncovered gap and those bases get no value.
        if (live.empty()) at = spans[next].from;
        for (; next < spans.size() && spans[next].from <= at; ++next)
            live.emplace(spans[next].score, spans[next].to);
        while (!live.empty() && live.top().second <= at) live.pop();
        // Only the top is checked for its end; an ended span with a lower score stays buried until
        // it surfaces, which does no harm as only the top is read.
        if (live.empty()) continue;
        std::uint64_t until = live.top().second;
        // A span that starts later may score higher, so the run stops there. With [0, 10) at 1 and
        // [4, 6) at 3, bases 0 to 3 get 1, 4 and 5 get 3, and 6 to 9 get 1 again.
        if (next < spans.size()) until = std::min(until, spans[next].from);
        for (; at < until; ++at) {
            bases.push_back(static_cast<std::int64_t>(at));
            values.push_back(live.top().first);
        }
    }
}

}  // namespace

void place_values(ValueAt at, std::span<const Window> windows, std::uint64_t length,
                  bool circular, std::uint64_t from, std::uint64_t to,
                  std::vector<std::int64_t>& bases, std::vector<double>& values) {
    require(at != ValueAt::Start, "values at their windows' starts are not placed");
    require(from <= to && to <= length, "placed bases outside their record");
    if (at == ValueAt::Center)
        place_centres(windows, length, circular, from, to, bases, values);
    else
        place_cover(windows, length, circular, from, to, bases, values);
}

}  // namespace keldra::tracks
