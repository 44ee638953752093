// The root-to-leaf path of one encoded profile, its visit marks and the category sets that
// describe a categorical split; shared by the drawings and the explanation and comparison
// reports.
#pragma once

#include <string>
#include <vector>

#include "module/pyenv.hpp"

namespace moltra {

// One entry per split passed, root first.
struct RootToLeafPath {
    std::vector<long> feature_indices;
    std::vector<std::string> directions;  // "NA", "NA>", "NA≤", "≤" or ">"
    std::vector<std::string> conditions;  // readable condition of the side taken
};

// Walks `x` (encoded, NaN for missing; a plain number for a one-feature model) from the root,
// marks every node on the way (the last one included) and describes each split passed.
RootToLeafPath root_to_leaf_path(py::object self, py::handle x, py::handle colnamesX,
                                 py::handle X_train_copy, py::handle X_encoded, int rnd);

// The same walk clearing the marks; returns the node where it ends.
py::object reset_visited_status(py::object self, py::handle x);

// (feat_ix_in_path, direction_list, printout_list) as NumPy arrays.
py::tuple path_arrays(const RootToLeafPath& path);

// Marks a profile's path for as long as it lives and clears the marks when it goes out of
// scope, so an error between marking and drawing leaves no node marked.
class MarkedPath {
public:
    MarkedPath(py::object self, py::object x, py::handle colnamesX, py::handle X_train_copy,
               py::handle X_encoded, int rnd);
    ~MarkedPath();
    MarkedPath(const MarkedPath&) = delete;
    MarkedPath& operator=(const MarkedPath&) = delete;

    const RootToLeafPath& path() const { return path_; }
    // Clears the marks now and returns the profile's terminal node.
    py::object reset();

private:
    py::object self_, x_;
    RootToLeafPath path_;
    bool marked_ = false;
};

// Distinct original values of one categorical column among the rows selected by `mask`,
// sorted: numbers ascending, then texts in character-code order, then anything else by its
// text; a missing marker (None/NaN) comes last and is kept as None.
struct CategoryColumn {
    py::object values;  // 1-D object array of the original values
    py::object isna;    // 1-D bool array
    std::vector<double> encoded;
};
CategoryColumn category_column(py::handle X_train_copy, py::handle X_encoded, long column);
std::vector<py::object> distinct_categories(const CategoryColumn& col,
                                            const std::vector<char>& mask);

}  // namespace moltra
