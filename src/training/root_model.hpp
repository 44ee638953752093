// The single-model roads of fit: one linear model on all training rows, installed as a root
// that is its own and only terminal node (a depth-0 model).
#pragma once

#include "module/pyenv.hpp"
#include "training/training_context.hpp"

namespace moltra {

// The root data that the data-set phase prepares and the single-model roads read.
struct RootData {
    py::object dataset;            // encoded features, target last
    py::object dataset_noNAs;      // filled features, target last
    py::object X_noNAs_LM_scaled;  // filled features, scaled by `scaler`
    py::object scaler = py::none();
    py::object Y_copy;             // the target as a one-column table
};

// At most p + 1 rows: announces itself, fits one sparse model (the mean below three rows),
// chooses its truncation constant, clips its fitted values and installs the root. Reads n, p,
// Y, trunc_list and SSE_vec of the context.
void fit_small_sample_root_model(py::handle self, const TrainingContext& ctx, const RootData& rd);

// Where the root-only model is entered from; each place announces itself its own way.
enum class RootOnlyEntry {
    RequestedDepthZero,  // max_depth is 0 (asked for, or no candidate depth reached 1)
    NoSplit,             // n <= min_samples_split, or a single fold: max_depth becomes 0
    ChosenDepthZero,     // the depth selection chose 0
};

// The entry step of `entry`, then the root-only fit: the leaf learner with its truncation
// bounds, MDL pruning of a near-least-squares fit when enabled, the root linear model
// attributes and the one-node root.
void fit_root_only_model(py::handle self, const TrainingContext& ctx, const RootData& rd,
                         RootOnlyEntry entry);

}  // namespace moltra
