// Building the flat form of an estimator's tree and keeping it in step with the tree.
//
// Every batch scorer (prediction, cross-validation, importance) gets the compiled tree through
// `compiled_tree_for`: it returns a cached form only while every object the compiled form was
// read from is still the same object holding the same values (see compiled_tree.cpp), so a tree
// that was grown again, pruned in place or edited is recompiled before it is scored.
#pragma once

#include <memory>

#include <pybind11/numpy.h>

#include "module/pyenv.hpp"
#include "prediction/compiled_tree_kernel.hpp"

namespace moltra {

// Compiles the tree under `root` for an estimator whose `scaling` and `colnamesX` are read
// from `est`. Throws py::value_error when a scaler is of a kind the kernel cannot apply.
CompiledTree compile_tree(py::handle est, py::handle root);

// The compiled form of `est.root`, from the cache when the tree has not changed.
std::shared_ptr<const CompiledTree> compiled_tree_for(py::handle est);

// Drops the cached form of `est` (never needed for correctness; frees memory early).
void forget_compiled_tree(py::handle est);

// psi, the user's bounds and the fill vector of `est`, with the given truncation switch.
LeafSettings leaf_settings(py::handle est, bool truncation);

// Predictions for a float table already encoded (n x p, C order), through the kernel with the
// GIL released; per-row leaf indices into `leaf_out` when not null. No global clip.
py::array_t<double> predict_encoded_rows(const CompiledTree& tree, const LeafSettings& s,
                                         const py::array_t<double, py::array::c_style>& X,
                                         std::vector<std::int32_t>* leaf_out = nullptr);

}  // namespace moltra
