#include "batch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "../error/fault.hpp"
#include "../keldra/engine.hpp"
#include "../keldra/input.hpp"
#include "../keldra/fast/linking_solver.hpp"
#include "../keldra/scan.hpp"
#include "calls.hpp"
#include "gff3.hpp"
#include "mask.hpp"
#include "rows.hpp"

namespace keldra::tracks {
namespace {

void append_columns(Columns& out, std::uint64_t offset, const Prediction& rows,
                    bool log10, bool sequences) {
    // No reserve per slice: an exact one each time would reallocate, and copy
    // every earlier slice's rows, once per slice; push_back grows geometrically.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out.start.push_back(static_cast<std::int64_t>(rows.start[i] + offset));
        out.end.push_back(static_cast<std::int64_t>(rows.end[i] + offset));
        out.score.push_back(log10 ? std::log10(rows.kdscore[i]) : rows.kdscore[i]);
        out.length.push_back(static_cast<std::int32_t>((rows.end[i] - rows.start[i]) / 2));
        if (!sequences) continue;
        for (const Nucleotide base : rows.sequence_at(i)) out.sequence += nucleotide_letter(base);
        for (const DiNucleotide step : rows.conformation_at(i))
            out.conformation += dinucleotide_text(step);
    }
}

}  // namespace

std::uint64_t context_steps(std::uint64_t mindn, std::uint64_t maxdn) {
    // With mindn beyond the contributing lengths no length qualifies at all,
    // whatever the lengths: the shortest such length stands for all of them.
    if (mindn > CONTRIBUTING_LENGTHS) return CONTRIBUTING_LENGTHS + 1;
    return std::min<std::uint64_t>(maxdn, CONTRIBUTING_LENGTHS);
}

Result<BatchOutput> run_batch(const Params& params, std::span<const Slice> slices) {
    const auto started = std::chrono::steady_clock::now();
    auto checked = Engine::create(params.mindn, params.maxdn, params.threshold, false);
    if (!checked) return checked.error();
    const std::uint64_t steps = context_steps(params.mindn, params.maxdn);
    const std::uint64_t mindn = std::min(params.mindn, steps);
    auto capped = Engine::create(mindn, steps, params.threshold, false);
    if (!capped) return capped.error();
    const Engine& engine = capped.value();

    BatchOutput out;
    out.rows.reserve(slices.size());
    const bool text = params.kind != Kind::Values;
    const bool columns = !text || params.values;
    Predictor predictor;
    for (const Slice& slice : slices) {
        require(slice.last >= slice.first, "slice ends before it starts");
        const std::uint64_t count = slice.last - slice.first;
        require(slice.bases.size() == (count == 0 ? 0 : count + engine.maxnt - 1),
                "slice context of the wrong size");
        if (params.kind == Kind::Gff3 && slice.opens)
            append_gff3_record(out.text, slice.name, slice.length, slice.circular);
        if (count == 0) {
            out.rows.push_back(0);
            if (params.kind == Kind::Calls) out.calls.emplace_back();
            continue;
        }
        MemorySource source(slice.bases);
        auto input = Input::create(source, engine.maxnt, false);
        if (!input) return input.error();
        const std::vector<Nucleotide>& codes = input.value().nucleotides;
        Prediction rows = predictor.predict(engine, ScanRequest{codes, 0, count});
        if (params.mask_n) rows = without_n(rows);
        out.rows.push_back(rows.size());
        const RowContext where{slice.name, slice.first, slice.length};
        switch (params.kind) {
        case Kind::Bed: append_bed(out.text, where, rows); break;
        case Kind::BedGraph: append_bedgraph(out.text, where, rows, params.log10); break;
        case Kind::Tsv: append_tsv(out.text, where, rows); break;
        case Kind::Gff3: append_gff3(out.text, where, rows); break;
        case Kind::Calls: {
            std::vector<Call> calls;
            add_windows(calls, slice.first, rows);
            pack_calls(out.calls.emplace_back(), calls);
            break;
        }
        case Kind::Values: break;
        }
        if (columns)
            append_columns(out.columns, slice.first, rows, !text && params.log10, params.sequences);
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

}  // namespace keldra::tracks
