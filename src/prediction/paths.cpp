/*
 * Follows one encoded profile from the root to the node where it ends, marks the nodes it passes
 * and describes each split in words. The private walk does the descent for both marking and
 * clearing, so the two visit the same nodes as long as the tree and the profile are unchanged.
 * Marks live in the Python nodes themselves, so whoever sets them must clear them with the same
 * profile; MarkedPath ties that to its lifetime. Categorical splits are worded from the training
 * column, by pairing each original category with its encoded value and listing those on one side
 * of the threshold.
 */
#include "prediction/paths.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

#include "core/node.hpp"
#include "module/classes.hpp"

namespace moltra {

namespace {

// The profile's values, converted once; a plain number answers every split.
struct Profile {
    std::vector<double> values;
    bool scalar = false;

    // A scalar profile ignores the index. Otherwise a profile shorter than the tree expects, or a
    // negative index, raises IndexError instead of reading outside the vector.
    double at(long feature_index) const {
        if (scalar) return values.at(0);
        if (feature_index < 0 || static_cast<size_t>(feature_index) >= values.size()) {
            throw py::index_error("the profile has " + std::to_string(values.size()) +
                                  " values; the tree splits on column " +
                                  std::to_string(feature_index));
        }
        return values[static_cast<size_t>(feature_index)];
    }
};

Profile read_profile(py::handle x) {
    py::object np = G("np");
    Profile p;
    // The dimension has to be read before ravel, which turns a plain number into a one-element
    // array. 5.0 has dimension 0 and counts as scalar; [5.0] has dimension 1 and answers only for
    // column 0.
    p.scalar = np.attr("ndim")(x).cast<int>() == 0;
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("ravel")(np.attr("asarray")(x, py::arg("dtype") = "float64")));
    if (!arr) throw py::error_already_set();
    p.values.assign(arr.data(), arr.data() + arr.size());
    if (p.scalar && p.values.empty()) throw py::value_error("empty profile");
    return p;
}

// A node whose split_type is None is treated as type 2.
int split_type_of(py::handle node) {
    py::object t = node.attr("split_type");
    return t.is_none() ? 2 : t.cast<int>();
}

// colnamesX is either a single string, which names whatever column is split on, or a sequence
// indexed by feature.
std::string column_name(py::handle colnamesX, long feature_index) {
    if (py::isinstance<py::str>(colnamesX)) return str_text(colnamesX);
    return str_text(py::reinterpret_borrow<py::object>(colnamesX)[py::int_(feature_index)]);
}

// The string test comes first because len of a string would count its characters, not names.
bool single_name(py::handle colnamesX) {
    return py::isinstance<py::str>(colnamesX) || py::len(colnamesX) == 1;
}

// Anything but a Python list, such as the None used when the estimator has no catvar, means no
// categorical columns. Entries go through int(), so NumPy integers match too.
bool is_categorical(py::handle catvar, long feature_index) {
    if (!py::isinstance<py::list>(catvar)) return false;
    for (py::handle c : catvar) {
        if (py::int_(py::reinterpret_borrow<py::object>(c)).cast<long>() == feature_index) {
            return true;
        }
    }
    return false;
}

// The shortest text that reads back as the rounded double (2.0, 0.5, 3.14).
std::string threshold_text(double threshold, int rnd) {
    py::object rounded = py::module_::import("builtins").attr("round")(py::float_(threshold), rnd);
    return py::repr(py::float_(rounded)).cast<std::string>();
}

std::string joined(const std::vector<py::object>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v.is_none() ? std::string("NA") : str_text(v);
    }
    return out;
}

// Sorts the training rows by side of the threshold and names the categories of one side. Say a, b,
// c are encoded 1, 2, 3 and the threshold is 1.5. Going left gives "name = a". Going right takes b
// and c, so the shorter other side is used: "name ≠ a". With one_feature set, going right gives
// "name in {b, c}".
std::string category_condition(const std::string& name, const CategoryColumn& col,
                               double threshold, bool taken_left, bool one_feature) {
    std::vector<char> taken(col.encoded.size()), other(col.encoded.size());
    for (size_t i = 0; i < col.encoded.size(); ++i) {
        const bool left = col.encoded[i] <= threshold;  // NaN is never on the left
        taken[i] = left == taken_left;
        other[i] = !taken[i];
    }
    const auto taken_values = distinct_categories(col, taken);
    const auto other_values = distinct_categories(col, other);
    auto one = [](const auto& v) {
        return v.front().is_none() ? std::string("NA") : str_text(v.front());
    };
    // An empty side names nothing; describe the split by the side that has categories. A
    // model of one feature always names the side taken.
    const bool show_taken =
        other_values.empty() ||
        (!taken_values.empty() && (one_feature || taken_values.size() <= other_values.size()));
    // Equal sizes also favour the side taken, so a "not in" text appears only when the other side
    // is shorter or the side taken is empty.
    if (show_taken) {
        if (taken_values.size() == 1) return name + " = " + one(taken_values);
        return name + " in {" + joined(taken_values) + "}";
    }
    if (other_values.size() == 1) return name + " ≠ " + one(other_values);
    return name + " not in {" + joined(other_values) + "}";
}

// One walk from the root; `mark` is the value written into every node's visit mark.
template <typename OnSplit>
py::object walk(py::object self, const Profile& profile, bool mark, OnSplit&& on_split) {
    py::object node = self.attr("root");
    while (is_split_node(node)) {
        const long fi = node.attr("feature_index").cast<long>();
        // The mark is written before the profile is read. If the read or the callback then fails,
        // this node is already marked, and a clearing walk reaches it and clears it before it can
        // fail at the same place.
        node.attr("visited") = py::bool_(mark);
        const double value = profile.at(fi);
        const int type = split_type_of(node);
        const double threshold = node.attr("threshold").cast<double>();
        const bool left = goes_left(type, threshold, value);
        on_split(fi, type, threshold, value, left);
        py::object child = node.attr(left ? "left" : "right");
        // A split without a child on the chosen side ends the walk at the split itself, after
        // on_split has reported it.
        if (child.is_none()) break;
        node = child;
    }
    // The loop marks split nodes only, so the end node gets its mark here.
    node.attr("visited") = py::bool_(mark);
    return node;
}

}  // namespace

// Row i of values, isna and encoded describes the same training row; category_condition depends on
// that when it builds its masks.
CategoryColumn category_column(py::handle X_train_copy, py::handle X_encoded, long column) {
    py::object np = G("np"), pd = G("pd");
    CategoryColumn col;
    py::object frame = pd.attr("DataFrame")(X_train_copy);
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    // iloc selects by position, so column is the feature index whatever labels the frame carries.
    // The object dtype below keeps the categories as Python values instead of forcing them into
    // one type.
    py::object series = frame.attr("iloc")[py::make_tuple(all_rows, column)];
    col.values = series.attr("to_numpy")(py::arg("dtype") = "object");
    col.isna = pd.attr("isna")(col.values);
    py::object enc = np.attr("asarray")(X_encoded, py::arg("dtype") = "float64");
    if (py::len(enc.attr("shape")) != 2) throw py::value_error("X_encoded must be two-dimensional");
    auto column_values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        enc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column)]);
    if (!column_values) throw py::error_already_set();
    col.encoded.assign(column_values.data(), column_values.data() + column_values.size());
    if (col.encoded.size() != static_cast<size_t>(py::len(col.values))) {
        throw py::value_error("X_encoded and X_train_copy must have the same rows");
    }
    return col;
}

// The mask must have one entry per row of the column. Missing values are set aside before unique
// and come back as a single None at the end, which the condition texts write as NA.
std::vector<py::object> distinct_categories(const CategoryColumn& col,
                                            const std::vector<char>& mask) {
    py::object np = G("np"), pd = G("pd");
    py::array_t<bool> selected(static_cast<py::ssize_t>(mask.size()));
    auto* sel = selected.mutable_data();
    for (size_t i = 0; i < mask.size(); ++i) sel[i] = mask[i] != 0;
    py::object sel_obj = selected;
    py::object present = np.attr("logical_and")(sel_obj, np.attr("logical_not")(col.isna));
    const bool has_missing = np.attr("logical_and")(sel_obj, col.isna).attr("any")().cast<bool>();
    py::object distinct = pd.attr("unique")(col.values[present]);

    py::object number_type = G("numbers").attr("Number");
    // rank orders mixed categories: numbers by value, then strings, then everything else by its
    // text. Rows "b", 10, 2 and a missing one come out as 2, 10, "b", None, whereas sorting by
    // text would put 10 before 2.
    struct Item {
        int rank;
        double number;
        std::string text;
        py::object value;
    };
    std::vector<Item> items;
    for (py::handle v : distinct) {
        py::object value = py::reinterpret_borrow<py::object>(v);
        if (py::hasattr(value, "item") && !py::isinstance<py::str>(value)) {
            value = value.attr("item")();  // NumPy scalars write as plain numbers
        }
        // Booleans and complex values are kept out of the numeric rank and sort by their text, so
        // False comes before True.
        if (py::isinstance(value, number_type) && !PyBool_Check(value.ptr()) &&
            !PyComplex_Check(value.ptr())) {
            items.push_back({0, py::float_(value).cast<double>(), "", value});
        } else if (py::isinstance<py::str>(value)) {
            items.push_back({1, 0.0, str_text(value), value});
        } else {
            items.push_back({2, 0.0, str_text(value), value});
        }
    }
    // Being stable, the sort leaves values with equal keys in the order in which unique returned
    // them.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rank == 0) return a.number < b.number;
        return a.text < b.text;  // UTF-8 byte order is code-point order
    });
    std::vector<py::object> out;
    out.reserve(items.size() + 1);
    for (auto& it : items) out.push_back(it.value);
    if (has_missing) out.push_back(py::none());
    return out;
}

// The three vectors of the result grow in step, one entry per split, so entry i of each describes
// the same step. A root that is a leaf leaves them empty. The visited nodes stay marked on return.
RootToLeafPath root_to_leaf_path(py::object self, py::handle x, py::handle colnamesX,
                                 py::handle X_train_copy, py::handle X_encoded, int rnd) {
    const Profile profile = read_profile(x);
    py::object catvar = py::getattr(self, "catvar", py::none());
    const bool one_feature = single_name(colnamesX);
    RootToLeafPath path;
    walk(self, profile, true, [&](long fi, int type, double threshold, double value, bool left) {
        const std::string name = column_name(colnamesX, fi);
        path.feature_indices.push_back(fi);
        // A missingness split asks only whether the value is there, so its threshold is never
        // shown.
        if (type == kMissingnessSplit) {
            path.directions.push_back("NA");
            path.conditions.push_back(name + (left ? " = NA" : " ≠ NA"));
            return;
        }
        const std::string t = threshold_text(threshold, rnd);
        // This test precedes the categorical one: a missing value in a categorical column is
        // worded by the threshold, such as "name missing or ≤ 2.5", and no category list is built.
        if (std::isnan(value)) {
            path.directions.push_back(left ? "NA≤" : "NA>");
            path.conditions.push_back(name + (left ? " missing or ≤ " : " missing or > ") + t);
            return;
        }
        path.directions.push_back(left ? "≤" : ">");
        if (is_categorical(catvar, fi)) {
            // The column is read afresh at each categorical split, even when the path splits on
            // the same feature twice.
            const CategoryColumn col = category_column(X_train_copy, X_encoded, fi);
            path.conditions.push_back(category_condition(name, col, threshold, left, one_feature));
        } else {
            path.conditions.push_back(name + (left ? " ≤ " : " > ") + t);
        }
    });
    return path;
}

// Repeats the descent with a callback that does nothing, so x must be the profile that set the
// marks; another one would clear a different branch.
py::object reset_visited_status(py::object self, py::handle x) {
    const Profile profile = read_profile(x);
    return walk(self, profile, false, [](long, int, double, double, bool) {});
}

py::tuple path_arrays(const RootToLeafPath& path) {
    py::object np = G("np");
    py::list feats, dirs, texts;
    for (long f : path.feature_indices) feats.append(f);
    for (const auto& d : path.directions) dirs.append(d);
    for (const auto& c : path.conditions) texts.append(c);
    // The explicit dtypes matter for an empty path, where NumPy would otherwise make all three
    // arrays float64.
    return py::make_tuple(np.attr("array")(feats, py::arg("dtype") = "int64"),
                          np.attr("array")(dirs, py::arg("dtype") = "str"),
                          np.attr("array")(texts, py::arg("dtype") = "str"));
}

MarkedPath::MarkedPath(py::object self, py::object x, py::handle colnamesX,
                       py::handle X_train_copy, py::handle X_encoded, int rnd)
    : self_(std::move(self)), x_(std::move(x)) {
    marked_ = true;  // a walk that fails halfway has marked some nodes already
    try {
        path_ = root_to_leaf_path(self_, x_, colnamesX, X_train_copy, X_encoded, rnd);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the marks set so
        // far have to be cleared here.
        reset();
        throw;
    }
}

MarkedPath::~MarkedPath() {
    // After an explicit reset there is nothing left to do, and the tree is not walked again.
    if (!marked_) return;
    // No exception may leave a destructor, so a Python error is handed to Python's unraisable hook
    // and any other is dropped.
    try {
        reset();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("clearing the visit marks of a profile's path");
    } catch (...) {
    }
}

py::object MarkedPath::reset() {
    // Cleared before the walk, so that if the walk throws, the destructor does not try it a second
    // time.
    marked_ = false;
    return reset_visited_status(self_, x_);
}

void define_path_methods(py::dict ns) {
    def_method(
        ns, "_get_root_to_leaf_path",
        [](py::object self, py::object x, py::object colnamesX, py::object X_train_copy,
           py::object X_encoded, int rnd) {
            // Only the arrays go back to Python while the marks stay on the tree; the caller
            // clears them with _reset_visited_status and the same profile.
            return path_arrays(root_to_leaf_path(self, x, colnamesX, X_train_copy, X_encoded, rnd));
        },
        method_doc("_get_root_to_leaf_path", "x, colnamesX, X_train_copy, X_encoded, rnd",
                   "Marks the path of an encoded profile and returns (feature indices, "
                   "direction codes, condition texts)."),
        py::arg("x"), py::arg("colnamesX"), py::arg("X_train_copy"), py::arg("X_encoded"),
        py::arg("rnd"));
    def_method(
        ns, "_reset_visited_status",
        [](py::object self, py::object x) { return reset_visited_status(self, x); },
        method_doc("_reset_visited_status", "x",
                   "Clears the visit marks of an encoded profile's path and returns the node "
                   "where it ends."),
        py::arg("x"));
}

}  // namespace moltra
