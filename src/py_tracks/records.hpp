// The named records run_batch hands back: struct sequences, so fields are
// read by name, they unpack like tuples, and they pickle (a cluster
// worker's result travels to its client) as keldra_cli._tracks.<name>.
//
//   BatchOutput(text, rows, columns, seconds, calls, summaries, texts, placed)
//   Columns(start, end, score, length, sequence, conformation)
//   SliceSummary(covered, max_end, best_score, best_start, best_end, seconds,
//                head, ring, intervals, score_values, score_counts)
//
// and scores_at(parts, ranks), which reads SliceSummary score counts.
#pragma once

#include "py/ref.hpp"
#include "tracks/batch.hpp"

namespace keldra::py {

// Adds the record types and scores_at to the module; false with an
// exception set on failure.
bool add_record_types(PyObject* module);

// `out` as a BatchOutput: columns None unless `columns`, placed None
// unless `placed`; calls and summaries empty tuples unless the kind or the
// options ask for them.
Ref batch_output(const tracks::BatchOutput& out, bool columns, bool calls, bool summaries,
                 bool placed);

}  // namespace keldra::py
