/*
 * Turns an estimator's Python node tree into parallel typed vectors and scores rows on them
 * without the interpreter. compile_node walks the tree in preorder and hands model nodes to
 * compile_leaf, which appends one leaf record or throws UnusableLeaf, leaving the node a Stop.
 * compiled_tree_for takes a fresh signature of the tree on each call and recompiles when it
 * differs from the cached one. The cache is a process-wide map keyed by object address and holding
 * Python references, so its functions need the GIL; predict_encoded_rows releases it around the
 * numeric loop.
 */
#include "prediction/compiled_tree.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/node.hpp"
#include "core/preprocessing.hpp"

namespace moltra {

namespace {

using DArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr int kMaxDepth = 10000;  // guards against a cyclic "tree"

// Leaf compilation found a model the per-row route could not evaluate either.
struct UnusableLeaf {};

// Text is turned away first because Python's float() would parse it: the str "3.5" gives nullopt,
// not 3.5. A conversion that raises gives nullopt too, while NaN passes through as a value.
std::optional<double> as_double(py::handle o) {
    if (o.is_none() || py::isinstance<py::str>(o)) return std::nullopt;
    try {
        return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(o)));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

std::optional<long long> as_int(py::handle o) {
    if (o.is_none() || py::isinstance<py::str>(o)) return std::nullopt;
    try {
        // int() truncates toward zero, so 2.7 is read as 2; NaN and infinity raise inside int()
        // and come out as nullopt.
        return py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(o)));
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

std::vector<double> doubles_of(py::handle o) {
    // Through NumPy itself, so a failed conversion raises NumPy's own error.
    auto a = G("np").attr("ascontiguousarray")(o, "float64").cast<DArray>();
    // The copy outlives the array. ascontiguousarray returns at least one dimension, so a scalar
    // gives one element, and a 2-D array is flattened row by row.
    std::vector<double> v(a.data(), a.data() + a.size());
    return v;
}

py::object attr_or_none(py::handle o, const char* name) {
    // This form of getattr swallows whatever error the lookup raises, so callers cannot tell a
    // missing attribute from one set to None.
    return py::getattr(o, name, py::none());
}

bool scaling_is_none(py::handle est) {
    py::object s = attr_or_none(est, "scaling");
    return py::isinstance<py::str>(s) && s.cast<std::string>() == "none";
}

int feature_count(py::handle est) {
    py::object names = attr_or_none(est, "colnamesX");
    if (names.is_none()) throw py::value_error("The estimator has no feature names: fit it first.");
    return static_cast<int>(py::len(names));
}

// The per-column affine form of a fitted scaler, for the columns `cols`.
void scaler_form(py::handle scaler, int p, const std::vector<std::int32_t>& cols, ScaleForm& form,
                 std::vector<double>& a, std::vector<double>& b) {
    auto n_in = as_int(attr_or_none(scaler, "n_features_in_"));
    if (n_in && *n_in != p) throw UnusableLeaf{};  // its transform would reject the row
    // Picks the entries of a fitted vector that belong to the leaf's columns, in the order of
    // `cols`: values {1, 2, 4} with cols {2, 0} give {4, 1}. A None vector yields the neutral
    // value, which makes that step of the transform do nothing.
    auto column_values = [&](py::handle arr, double neutral) {
        std::vector<double> out(cols.size(), neutral);
        if (arr.is_none()) return out;
        std::vector<double> all = doubles_of(arr);
        for (size_t k = 0; k < cols.size(); ++k) {
            if (cols[k] >= static_cast<std::int32_t>(all.size())) throw UnusableLeaf{};
            out[k] = all[cols[k]];
        }
        return out;
    };
    // `scale_` is a multiplier for the min-max scaler and a divisor for the others, so the kind
    // has to be settled from other attributes before it is read.
    if (py::hasattr(scaler, "data_min_")) {
        py::object clip = attr_or_none(scaler, "clip");
        if (!clip.is_none() && clip.cast<bool>()) {
            // Neither affine form can express a clip. Unlike UnusableLeaf, this error is not
            // caught in compile_node, so the whole compilation fails instead of one leaf
            // predicting NaN.
            throw py::value_error("a clipping min-max scaler cannot be compiled");
        }
        form = ScaleForm::MulAdd;
        a = column_values(attr_or_none(scaler, "scale_"), 1.0);
        b = column_values(attr_or_none(scaler, "min_"), 0.0);
    } else if (py::hasattr(scaler, "center_") || py::hasattr(scaler, "mean_")) {
        form = ScaleForm::CentreScale;
        py::object centre = py::hasattr(scaler, "center_") ? attr_or_none(scaler, "center_")
                                                           : attr_or_none(scaler, "mean_");
        a = column_values(centre, 0.0);
        b = column_values(attr_or_none(scaler, "scale_"), 1.0);
    } else {
        throw py::value_error("scaler of type " +
                              py::str(py::type::of(scaler).attr("__name__")).cast<std::string>() +
                              " cannot be compiled");
    }
}

// Appends one record to the per-leaf vectors and one entry per used column to the per-coefficient
// vectors. Each check that throws UnusableLeaf comes before the first push_back.
void compile_leaf(CompiledTree& t, py::handle node, int p, bool raw) {
    auto ybar = as_double(node.attr("ybar"));
    auto p_true = as_int(node.attr("p_true"));
    if (!ybar || !p_true) throw UnusableLeaf{};
    auto fpval = as_double(node.attr("Fpval"));
    // finish_leaf looks at fpval only when p_true is positive, so a leaf with p_true 0 may lack it
    // and stores NaN.
    if (*p_true > 0 && !fpval) throw UnusableLeaf{};
    std::vector<double> betas = doubles_of(node.attr("betas"));
    py::object nc_obj = node.attr("nc_ix");
    if (nc_obj.is_none() || betas.empty()) throw UnusableLeaf{};
    std::vector<std::int32_t> cols;
    for (double c : doubles_of(nc_obj)) {
        // The negated range test also turns away NaN, which fails both comparisons. With p = 5,
        // 4.0 is accepted, while 5.0, -1.0 and 2.5 are not.
        if (!(c >= 0 && c < p) || c != std::floor(c)) throw UnusableLeaf{};
        cols.push_back(static_cast<std::int32_t>(c));
    }
    // betas[0] is the intercept and betas[k + 1] belongs to cols[k], so three columns need at
    // least four coefficients.
    if (betas.size() < cols.size() + 1) throw UnusableLeaf{};
    ScaleForm form = ScaleForm::Raw;
    std::vector<double> a(cols.size(), 0.0), b(cols.size(), 1.0);
    // A leaf without columns never looks at its scaler, so a missing scaler does not make an
    // intercept-only leaf unusable.
    if (!raw && !cols.empty()) {
        py::object scaler = node.attr("scaler");
        if (scaler.is_none()) throw UnusableLeaf{};
        scaler_form(scaler, p, cols, form, a, b);
    }
    t.intercept.push_back(betas[0]);
    t.ybar.push_back(*ybar);
    t.fpval.push_back(fpval.value_or(NAN));
    t.ylb.push_back(as_double(node.attr("yLB")).value_or(NAN));
    t.yub.push_back(as_double(node.attr("yUB")).value_or(NAN));
    t.p_true.push_back(*p_true);
    t.scale_form.push_back(form);
    for (size_t k = 0; k < cols.size(); ++k) {
        t.used_col.push_back(cols[k]);
        t.slope.push_back(betas[k + 1]);
        t.scale_a.push_back(a[k]);
        t.scale_b.push_back(b[k]);
    }
    // Closes the leaf's column range. `offset` starts as {0}, so leaves using 2 and then 3 columns
    // give {0, 2, 5}; a leaf without columns repeats the last value.
    t.offset.push_back(static_cast<std::int64_t>(t.used_col.size()));
}

// Appends the node and returns its position. The record goes in before the children are visited,
// which puts the root at 0 and a left child right after its parent. It starts as a Stop, so every
// early return leaves a complete node that predicts NaN.
std::int32_t compile_node(CompiledTree& t, py::handle node, int p, bool raw, int depth) {
    if (depth > kMaxDepth) throw py::value_error("the tree is too deep or holds a cycle");
    const std::int32_t at = t.n_nodes();
    t.kind.push_back(NodeKind::Stop);
    t.split_type.push_back(kNoSplit);
    t.feature.push_back(0);
    t.threshold.push_back(NAN);
    t.left.push_back(-1);
    t.right.push_back(-1);
    t.leaf_of_node.push_back(-1);
    if (node.is_none()) return at;
    if (is_model_node(node)) {
        // The sizes to roll back to. `leaves` is also the index the new leaf will get; `offset`
        // holds one entry more than there are leaves, hence leaves + 1 below.
        const size_t leaves = t.intercept.size(), used = t.used_col.size();
        try {
            compile_leaf(t, node, p, raw);
            t.kind[at] = NodeKind::Model;
            t.leaf_of_node[at] = static_cast<std::int32_t>(leaves);
        } catch (UnusableLeaf&) {
            // Undo a partial leaf; rows reaching it predict NaN.
            for (auto* v : {&t.intercept, &t.ybar, &t.fpval, &t.ylb, &t.yub}) v->resize(leaves);
            t.p_true.resize(leaves);
            t.scale_form.resize(leaves);
            t.offset.resize(leaves + 1);
            t.used_col.resize(used);
            t.slope.resize(used);
            t.scale_a.resize(used);
            t.scale_b.resize(used);
        }
        return at;
    }
    if (!is_split_node(node)) return at;
    auto type = as_int(node.attr("split_type"));
    auto feat = as_int(node.attr("feature_index"));
    auto thr = as_double(node.attr("threshold"));
    // A split that cannot be routed on stays a Stop and its children are not compiled. The range
    // checks come before the narrowing casts, and they let route_row index a row of p cells
    // without checking again.
    if (!type || *type < 1 || *type > 3 || !feat || *feat < 0 || *feat >= p) return at;
    if (*type != kMissingnessSplit && !thr) return at;
    t.split_type[at] = static_cast<std::int8_t>(*type);
    t.feature[at] = static_cast<std::int32_t>(*feat);
    t.threshold[at] = thr.value_or(NAN);
    t.kind[at] = NodeKind::Split;
    const std::int32_t l = compile_node(t, node.attr("left"), p, raw, depth + 1);
    const std::int32_t r = compile_node(t, node.attr("right"), p, raw, depth + 1);
    // Written through the index after both calls: the recursion grows these vectors, so a
    // reference taken earlier could dangle.
    t.left[at] = l;
    t.right[at] = r;
    return at;
}

// ---- cache -------------------------------------------------------------------------------
//
// The key of a cached form is every object compilation read, held by strong reference (so
// no address can be reused by another object while the entry lives), plus the contents of
// the mutable ones (arrays, lists: betas, nc_ix, the scalers' fitted vectors). A lookup
// reads the same objects again; the entry is used only if each is the identical object and
// every mutable one still holds the same bytes. Reassigning a field, regrowing or pruning in
// place, or refitting a scaler therefore always leads to a recompilation.

struct Signature {
    // In reading order, since operator== pairs the objects by position.
    std::vector<py::object> objects;
    // Each array or list adds its length and then its values: [1, 2] and [3] give 2, 1, 2, 1, 3.
    // The lengths keep a value that moves from one list to the next from going unnoticed.
    std::vector<double> contents;

    void add(py::object o) {
        if (py::isinstance<py::array>(o) || py::isinstance<py::list>(o)) {
            std::vector<double> v;
            try {
                v = doubles_of(o);
            } catch (py::error_already_set&) {
                // A list that NumPy cannot turn into floats counts as length 0 and is then
                // compared by identity alone.
                v.clear();
            }
            contents.push_back(static_cast<double>(v.size()));
            contents.insert(contents.end(), v.begin(), v.end());
        }
        objects.push_back(std::move(o));
    }

    bool operator==(const Signature& other) const {
        if (objects.size() != other.objects.size() || contents.size() != other.contents.size()) {
            return false;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i].is(other.objects[i])) return false;
        }
        // Bytes are compared rather than values: a NaN matches itself, where == would force a
        // recompilation on each call. 0.0 and -0.0 count as different, which costs one needless
        // recompilation.
        return contents.empty() ||
               std::memcmp(contents.data(), other.contents.data(),
                           contents.size() * sizeof(double)) == 0;
    }
};

// Appends what is read from a node, then its left and right subtrees. compiled_tree_for runs this
// walk before compiling, so a cycle meets the depth limit here first.
void sign_node(Signature& s, py::handle node, int depth) {
    if (depth > kMaxDepth) throw py::value_error("the tree is too deep or holds a cycle");
    s.add(py::reinterpret_borrow<py::object>(node));
    if (node.is_none()) return;
    py::object ybar = node.attr("ybar"), betas = node.attr("betas");
    s.add(ybar);
    s.add(betas);
    if (!ybar.is_none() && !betas.is_none()) {
        for (const char* f : {"nc_ix", "p_true", "Fpval", "yLB", "yUB"}) s.add(node.attr(f));
        py::object scaler = node.attr("scaler");
        s.add(scaler);
        if (!scaler.is_none()) {
            for (const char* f : {"n_features_in_", "center_", "mean_", "scale_", "min_",
                                  "data_min_", "clip"}) {
                // Which of these exist depends on the kind of scaler. None takes the place of a
                // missing one, so an attribute that appears later changes the signature.
                s.add(attr_or_none(scaler, f));
            }
        }
        return;
    }
    py::object thr = node.attr("threshold");
    s.add(thr);
    if (thr.is_none()) return;
    s.add(node.attr("split_type"));
    s.add(node.attr("feature_index"));
    sign_node(s, node.attr("left"), depth + 1);
    sign_node(s, node.attr("right"), depth + 1);
}

Signature sign_estimator(py::handle est) {
    Signature s;
    s.add(attr_or_none(est, "scaling"));
    py::object names = attr_or_none(est, "colnamesX");
    s.add(names);
    // The name count sets n_features, and add() records length 0 for a list of text names, so a
    // list extended in place would otherwise look unchanged. -1 keeps missing names apart from an
    // empty list.
    s.contents.push_back(names.is_none() ? -1.0 : static_cast<double>(py::len(names)));
    sign_node(s, attr_or_none(est, "root"), 0);
    return s;
}

struct CacheEntry {
    py::object weak;  // weak reference to the estimator; its callback drops the entry
    Signature signature;
    // Shared with callers, so a tree still in use survives the replacement or removal of its
    // entry.
    std::shared_ptr<const CompiledTree> tree;
};

// Never destroyed: entries hold Python objects, which must not be released after the
// interpreter is gone.
std::unordered_map<PyObject*, CacheEntry>& cache() {
    static auto* c = new std::unordered_map<PyObject*, CacheEntry>();
    return *c;
}

}  // namespace

CompiledTree compile_tree(py::handle est, py::handle root) {
    CompiledTree t;
    t.n_features = feature_count(est);
    compile_node(t, root, t.n_features, scaling_is_none(est), 0);
    return t;
}

std::shared_ptr<const CompiledTree> compiled_tree_for(py::handle est) {
    // Walks the whole tree even on a hit; the cache saves the compilation, not the walk.
    Signature sig = sign_estimator(est);
    auto& c = cache();
    auto it = c.find(est.ptr());
    if (it != c.end() && it->second.signature == sig) return it->second.tree;
    auto tree = std::make_shared<const CompiledTree>(compile_tree(est, attr_or_none(est, "root")));
    // The entry keeps its weak reference, so no second callback is registered for the same
    // estimator.
    if (it != c.end()) {
        it->second.signature = std::move(sig);
        it->second.tree = tree;
        return tree;
    }
    PyObject* key = est.ptr();
    // The callback holds the bare address: a strong reference would keep the estimator alive and
    // the callback would never run. It fires while the estimator is being destroyed, before its
    // address can be taken by another object.
    py::cpp_function drop([key](py::handle) { cache().erase(key); });
    py::object weak;
    try {
        weak = py::weakref(est, drop);
    } catch (py::error_already_set&) {
        return tree;  // not weakly referenceable: compile per call, keep nothing
    }
    c.emplace(key, CacheEntry{std::move(weak), std::move(sig), tree});
    return tree;
}

// Erasing the entry also destroys the weak reference, so its callback cannot fire later.
void forget_compiled_tree(py::handle est) { cache().erase(est.ptr()); }

LeafSettings leaf_settings(py::handle est, bool truncation) {
    LeafSettings s;
    s.truncation = truncation;
    auto psi = as_double(attr_or_none(est, "psi"));
    // With the fallback of 1.0, an Fpval of at most 1 never triggers the blend in finish_leaf.
    s.psi = psi.value_or(1.0);
    s.y_LB = as_double(attr_or_none(est, "y_LB")).value_or(-INFINITY);
    s.y_UB = as_double(attr_or_none(est, "y_UB")).value_or(INFINITY);
    if (!attr_or_none(est, "df_NAs").is_none()) {
        const int p = feature_count(est);
        const FillPlan plan = fill_plan(est, p);
        // Columns outside the plan keep NaN, so filling them changes nothing. Without df_NAs the
        // vector stays empty, which evaluate_leaf takes as the sign not to fill.
        s.fill.assign(p, NAN);
        for (size_t k = 0; k < plan.cols.size(); ++k) {
            s.fill[static_cast<size_t>(plan.cols[k])] = plan.values(static_cast<Eigen::Index>(k));
        }
    }
    return s;
}

py::array_t<double> predict_encoded_rows(const CompiledTree& tree, const LeafSettings& s,
                                         const py::array_t<double, py::array::c_style>& X,
                                         std::vector<std::int32_t>* leaf_out) {
    // The kernel steps through memory by n_features without bounds checks, so the width must match
    // exactly. An array that is not 2-D is reported as having 0 columns.
    if (X.ndim() != 2 || X.shape(1) != tree.n_features) {
        throw py::value_error("X has " + std::to_string(X.ndim() == 2 ? X.shape(1) : 0) +
                              " columns, but the model was fitted on " +
                              std::to_string(tree.n_features) + " features.");
    }
    const std::int64_t n = X.shape(0);
    py::array_t<double> out(n);
    if (leaf_out) leaf_out->assign(static_cast<size_t>(n), -1);
    // The raw pointers are taken while the GIL is still held; the loop below touches no Python
    // object.
    double* o = out.mutable_data();
    const double* x = X.data();
    std::int32_t* l = leaf_out ? leaf_out->data() : nullptr;
    {
        py::gil_scoped_release nogil;
        predict_rows(tree, x, n, s, o, l);
    }
    return out;
}

}  // namespace moltra
