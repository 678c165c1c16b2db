/*
 * Scores slices of records with one predictor and turns the rows into whatever the batch asks for:
 * text, packed calls, columns, placed values, summaries. run_batch() drives it: score_slice()
 * gives a slice's rows, and append_kind() then formats those same rows once per kind. When values
 * are to sit on bases, place_slice() also scores the slice's leads before formatting.
 * slice_bases() cuts the context whose exact size score_slice() insists on. Rows leave
 * score_slice() relative to their slice, so whatever stores or prints them needs the slice's first
 * position as an offset.
 */
#include "batch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "../error/fault.hpp"
#include "../keldra/input.hpp"
#include "../keldra/model/reach.hpp"
#include "../keldra/scan.hpp"
#include "calls.hpp"
#include "gff3.hpp"
#include "mask.hpp"
#include "rows.hpp"

namespace keldra::tracks {
namespace {

// Puts rows into record coordinates by adding `offset`, the slice's first start position. The text
// columns carry no separators, so a reader finds a row's text by summing the lengths before it.
void append_columns(Columns& out, std::uint64_t offset, const Prediction& rows,
                    bool log10, bool sequences) {
    // No reserve per slice: an exact one each time would reallocate, and copy
    // every earlier slice's rows, once per slice; push_back grows geometrically.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out.start.push_back(static_cast<std::int64_t>(rows.start[i] + offset));
        out.end.push_back(static_cast<std::int64_t>(rows.end[i] + offset));
        out.score.push_back(log10 ? std::log10(rows.kdscore[i]) : rows.kdscore[i]);
        // Two bases make one dinucleotide: a window from 10 to 34 has length 12.
        out.length.push_back(static_cast<std::int32_t>((rows.end[i] - rows.start[i]) / 2));
        if (!sequences) continue;
        for (const Nucleotide base : rows.sequence_at(i)) out.sequence += nucleotide_letter(base);
        for (const DiNucleotide step : rows.conformation_at(i))
            out.conformation += dinucleotide_text(step);
    }
}

// Values placed on a slice's bases (BatchOptions::value_at), or none.
struct PlacedRows {
    // Parallel vectors: values[i] belongs to bases[i].
    std::vector<std::int64_t> bases;
    std::vector<double> values;
};

// One slice's rows as `kind`: text appended to `text`, or (Calls) its packed
// calls one more entry of `calls`. bedGraph rows are the placed values when
// `placed` is given.
void append_kind(Kind kind, std::string& text, std::vector<std::string>& calls,
                 const RowContext& where, const Prediction& rows, bool log10,
                 const PlacedRows* placed) {
    switch (kind) {
    case Kind::Bed: append_bed(text, where, rows); break;
    case Kind::BedGraph:
        if (placed != nullptr)
            append_placed_bedgraph(text, where.name, placed->bases, placed->values, log10);
        else
            append_bedgraph(text, where, rows, log10);
        break;
    case Kind::Tsv: append_tsv(text, where, rows); break;
    case Kind::Gff3: append_gff3(text, where, rows); break;
    // The entry is added even when the slice has no rows, so calls keep one entry per slice.
    // Merging starts from nothing here, so calls that touch across a slice edge stay apart until
    // they are joined later.
    case Kind::Calls: {
        std::vector<Call> merged;
        add_windows(merged, where.offset, rows);
        pack_calls(calls.emplace_back(), merged);
        break;
    }
    // No text for this kind: run_batch() fills the columns or the placed values instead.
    case Kind::Values: break;
    }
}

// The rows of a slice's start positions; mask_n leaves out those reading N.
Result<Prediction> score_slice(Predictor& predictor, const ScanLimits& limits, const Slice& slice,
                               bool mask_n) {
    // One window start per position, and the last start reads up to maxnt - 1 bases beyond itself:
    // 100 starts with a maxnt of 24 need 123 bases. An empty slice must come with no bases.
    const std::uint64_t count = slice.last - slice.first;
    require(slice.bases.size() == (count == 0 ? 0 : count + limits.maxnt - 1),
            "slice context of the wrong size");
    if (count == 0) return Prediction{};
    MemorySource source(slice.bases);
    // A byte that is no base comes back as an error, since it is a matter of input; the wrong size
    // above is a fault of the caller.
    auto input = Input::create(source, limits.maxnt, false);
    if (!input) return input.error();
    const std::vector<Nucleotide>& codes = input.value().nucleotides;
    // Positions are asked for as 0 to count, so the rows are relative to the slice.
    Prediction rows = predictor.predict(limits, ScanRequest{codes, 0, count});
    // Rows can read N only where the slice's bases hold one.
    if (mask_n && std::find(codes.begin(), codes.end(), Nucleotide::N) != codes.end())
        rows = without_n(rows);
    return rows;
}

void add_windows(std::vector<Window>& out, const Prediction& rows, std::uint64_t offset) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.push_back({rows.start[i] + offset, rows.end[i] + offset, rows.kdscore[i]});
}

// The values a slice's windows and those of its lead place on its bases.
Result<PlacedRows> place_slice(Predictor& predictor, const ScanLimits& limits,
                               const BatchOptions& params, const Slice& slice,
                               const Prediction& rows) {
    // The slice's own rows are already scored and are used again; only the leads cost a further
    // scan.
    std::vector<Window> windows;
    for (const Slice& lead : slice.lead) {
        require(lead.last <= slice.length, "a lead outside its record");
        // Leads are masked just as the slice is: otherwise a window holding N would count for a
        // base in one slice and not in its neighbour.
        auto scored = score_slice(predictor, limits, lead, params.mask_n);
        if (!scored) return scored.error();
        add_windows(windows, scored.value(), lead.first);
    }
    add_windows(windows, rows, slice.first);
    PlacedRows out;
    // The record's first slice covers its bases from 0 even when its first start position lies
    // later.
    place_values(params.value_at, windows, slice.length, slice.circular,
                 slice.opens ? 0 : slice.first, slice.until, out.bases, out.values);
    return out;
}

}  // namespace

std::optional<std::string> slice_bases(std::span<const std::uint8_t> record, bool circular,
                                       std::uint64_t first, std::uint64_t last, std::uint64_t extra) {
    std::string out;
    if (first >= last) return out;
    const std::uint64_t n = record.size();
    // For first 10, last 20 and extra 23 this is 33 bases, 10 to 42.
    const std::uint64_t wanted = last - first + extra;
    // Subtracting only after first <= n is known keeps the test from wrapping, which first +
    // wanted could do.
    if (first <= n && wanted <= n - first) {
        out.assign(reinterpret_cast<const char*>(record.data() + first), wanted);
        return out;
    }
    // An empty record has nothing to repeat, so even a circular one gives nullopt here.
    if (!circular || n == 0) return std::nullopt;
    out.resize(wanted);
    // From ACGT with first 3 and 6 bases wanted, this gives TACGTA.
    copy_circular(record.data(), n, first, reinterpret_cast<std::uint8_t*>(out.data()), wanted);
    return out;
}

bool places_values(const BatchOptions& options) {
    const auto& also = options.also;
    return options.value_at != ValueAt::Start &&
           (options.kind == Kind::Values || options.kind == Kind::BedGraph ||
            std::find(also.begin(), also.end(), Kind::BedGraph) != also.end());
}

Result<BatchOutput> run_batch(const Engine& engine, const BatchOptions& params,
                              std::span<const Slice> slices) {
    const auto started = std::chrono::steady_clock::now();
    // Windows no row can come from are left out: the context is cut for these.
    const std::uint64_t steps = context_steps(engine.mindn, engine.maxdn);
    // The shortest length is capped by `steps`, so the range never turns upside down when the
    // engine's minimum is above it. Lengths in bases are twice the steps: 12 steps give a maxnt of
    // 24.
    const ScanLimits limits{std::min(engine.mindn, steps), steps, 2 * steps, engine.threshold};

    BatchOutput out;
    out.rows.reserve(slices.size());
    const bool text = params.kind != Kind::Values;
    const bool columns = !text || params.values;
    const bool placing = places_values(params);
    const bool calls = params.kind == Kind::Calls ||
                       std::find(params.also.begin(), params.also.end(), Kind::Calls) != params.also.end();
    // An entry for Calls keeps its place with an empty text, so index k means the same in `also`
    // and `texts`.
    out.texts.resize(params.also.size());
    Predictor predictor;
    for (const Slice& slice : slices) {
        const auto slice_started = std::chrono::steady_clock::now();
        require(slice.last >= slice.first, "slice ends before it starts");
        const std::uint64_t count = slice.last - slice.first;
        // Done before the test for an empty slice, so a record too short for any window still gets
        // its GFF3 lines.
        if (slice.opens) {
            if (params.kind == Kind::Gff3)
                append_gff3_record(out.text, slice.name, slice.length, slice.circular);
            for (std::size_t k = 0; k < params.also.size(); ++k)
                if (params.also[k] == Kind::Gff3)
                    append_gff3_record(out.texts[k], slice.name, slice.length, slice.circular);
        }
        // Every per-slice list in use gets an entry here too; without it the entries of later
        // slices would be matched to the wrong slice.
        if (count == 0) {
            out.rows.push_back(0);
            if (calls) out.calls.emplace_back();
            if (params.summary) out.summaries.emplace_back();
            if (placing && !text) out.placed.rows.push_back(0);
            continue;
        }
        auto scored = score_slice(predictor, limits, slice, params.mask_n);
        // The first failure ends the batch, and the output of the slices before it is dropped.
        if (!scored) return scored.error();
        const Prediction& rows = scored.value();
        out.rows.push_back(rows.size());
        std::optional<PlacedRows> placed;
        if (placing) {
            auto made = place_slice(predictor, limits, params, slice, rows);
            if (!made) return made.error();
            placed.emplace(std::move(made.value()));
        }
        const PlacedRows* bedgraph = placed ? &*placed : nullptr;
        const RowContext where{slice.name, slice.first, slice.length};
        append_kind(params.kind, out.text, out.calls, where, rows, params.log10, bedgraph);
        for (std::size_t k = 0; k < params.also.size(); ++k)
            append_kind(params.also[k], out.texts[k], out.calls, where, rows, params.log10, bedgraph);
        // Only for the Values kind: with a text kind the placed values have already gone out as
        // bedGraph text.
        if (placed && !text) {
            BatchOutput::Placed& to = out.placed;
            to.base.insert(to.base.end(), placed->bases.begin(), placed->bases.end());
            for (const double value : placed->values)
                to.value.push_back(params.log10 ? std::log10(value) : value);
            to.rows.push_back(placed->bases.size());
        }
        // log10 reaches the column scores for the Values kind only; beside a text kind they stay
        // plain kdscore.
        if (columns)
            append_columns(out.columns, slice.first, rows, !text && params.log10, params.sequences);
        if (params.summary) {
            SliceSummary& summary = out.summaries.emplace_back(
                summarize(rows, slice.first, slice.length, slice.circular, limits.maxnt));
            // Read after the summary is made, so the time covers scoring, formatting and summing
            // up this slice.
            summary.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - slice_started).count();
        }
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

}  // namespace keldra::tracks
