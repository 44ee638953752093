// Checks that the public entry points run before any work, so that a wrong argument is
// reported in one line that names it, instead of surfacing later as some inner library's
// message (or after a report has already been printed).
#pragma once

#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "module/validation.hpp"
#include "module/file_names.hpp"
#include "module/pyenv.hpp"

namespace moltra {

// ---------------------------------------------------------------- declared contracts
// Every public argument and constructor option declares, once, what it accepts. The entry
// points check their arguments against these declarations before any work, and the same
// declarations write the parameter lists of the docstrings.

// Kinds of value an argument accepts (a bit set).
namespace accepts {
constexpr unsigned none = 1u << 0;
constexpr unsigned boolean = 1u << 1;   // True/False (and NumPy's booleans, 0 and 1)
constexpr unsigned integer = 1u << 2;   // a whole number (an int, or a float with a whole value)
constexpr unsigned number = 1u << 3;    // any real number but NaN
constexpr unsigned text = 1u << 4;      // text; one of `words` when words are declared
constexpr unsigned integers = 1u << 5;  // a list, tuple or array of whole numbers
constexpr unsigned numbers = 1u << 6;   // a list, tuple or array of numbers
constexpr unsigned table = 1u << 7;     // rows of values: array, data frame, series, list, number
constexpr unsigned function = 1u << 8;  // a callable
constexpr unsigned anything = 1u << 9;  // not checked here
constexpr unsigned node = 1u << 10;      // a Node of a fitted tree
constexpr unsigned splitter = 1u << 11;  // a cross-validation splitter (has `split`)
constexpr unsigned mapping = 1u << 12;   // a dict
}  // namespace accepts

// How a table of rows is shaped before use: feature tables take a series or a
// one-dimensional array as one column; a target takes an (n, 1) column as its n values.
enum class RowShape { any, features, target };

struct Contract {
    std::string name;
    unsigned kinds = 0;
    std::string default_text;  // as the signature writes it; empty for a required argument
    std::string meaning;       // one line for the docstring
    // Range of a number, or of every entry of a list.
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    bool lo_open = false, hi_open = false;
    std::vector<std::string> words;  // accepted words of a text value
    bool non_empty = false;          // a list must hold at least one entry
    std::string accepts_text;        // how the accepted values are written, when not derived
    std::string message;             // the fixed message of every refusal, when there is one
    RowShape shape = RowShape::any;
    bool lower_text = false;  // free text read lower-cased
    bool real = false;        // a number read as a float
    bool nan_ok = false;      // NaN is a number here

    Contract& range(double low, double high, bool low_open = false, bool high_open = false);
    // Words are compared without regard to letter case and read as declared.
    Contract& one_of(std::vector<std::string> accepted);
    Contract& described(std::string accepted);
    Contract& refused_with(std::string fixed_message);
    Contract& at_least_one();
    Contract& feature_rows();
    Contract& target_values();
    Contract& lower_cased();
    Contract& real_number();
    Contract& nan_allowed();
};

Contract arg(std::string name, unsigned kinds, std::string default_text, std::string meaning);

struct EntryContract {
    std::string qualname;  // "ZEZAVUvezizaru.fit", "turbosolve", "Lorix.__init__"
    std::string summary;   // what the call does, the docstring's first paragraph
    std::vector<Contract> args;
};

// The declarations, by entry point (argument_contracts.cpp).
const std::vector<EntryContract>& entry_contracts();
const EntryContract& contract_of(const std::string& qualname);

// An argument of an entry point, normalised in place by check_arguments.
struct Argument {
    const char* name;
    py::object* value;
    Argument(const char* n, py::object& v) : name(n), value(&v) {}
};

// The value as its declaration reads it: a whole float (or NumPy number) of a whole-number
// kind becomes an int, a NumPy number a Python number, any sequence or one-dimensional array
// of a list kind the list of its entries, a listed word in any letter case the declared word,
// a table shaped as its declaration says. Raises as check_arguments does.
py::object normalised(const Contract& c, py::handle value);

// Raises for the first of `values` that its declaration refuses: TypeError (which callers
// may also catch as ValueError) for a value of a kind the argument does not take, ValueError
// for a value out of its range or words. The message names the argument and what it accepts.
// Each accepted value is replaced by its normalised form, so nothing after the check sees
// another spelling.
void check_arguments(const char* qualname, std::initializer_list<Argument> values);
// The constructor options of `qualname` ("Lorix.__init__"), read from the object's
// attributes of the same names; an option spelt otherwise than its normalised form is
// stored back normalised, so that every reader of the fit sees one spelling.
void check_options(py::handle self, const char* qualname);
// One option of `qualname` read from the object, normalised (for readers outside fit, where
// an option may have been set on the object since).
py::object option_value(py::handle self, const char* qualname, const char* name);
inline py::object estimator_option(py::handle self, const char* name) {
    return option_value(self, "ZEZAVUvezizaru.__init__", name);
}
// A word option of the estimator as its normalised text.
std::string estimator_word(py::handle self, const char* name);

// Values that passed their declared check, as C++ values.
bool flag_value(py::handle value);
int whole_value(py::handle value);
double number_value(py::handle value);

// ValueError unless y holds one value per row of X (when both have rows); the message calls
// the target y_name (fit's is "Y").
void check_target_rows(py::handle X, py::handle y, const char* y_name = "y");

// Rows given to a fitted model: labelled rows (a data frame's columns, a series' index, of
// any label type) must carry the training feature names in their order, and a table, a
// series or a single number must hold one value per feature. Labels 0, 1, ... in order, as
// pandas gives them to an unlabelled frame or series, count as no labels unless the model's
// names are numbers. ValueError naming `arg` and the columns otherwise.
void check_feature_columns(py::handle self, py::handle X, const char* arg);

// The rows a learner is fitted on: y one value per row of X, and at least `minimum` rows;
// every cell a number; with `finite`, no missing or infinite cell in X. ValueError naming
// `who` otherwise.
void check_fit_rows(py::handle X, py::handle y, Py_ssize_t minimum, const char* who,
                    bool finite = false);

// The docstring of an entry point: text signature, summary and parameter list.
std::string documented(const std::string& qualname);
// The same without the text signature: a class's own docstring.
std::string described(const std::string& qualname);
// The declarations as plain Python data, {qualname: {argument: {...}}}.
py::dict contracts_as_data();

// ValueError "This <class_name> instance is not fitted yet: ..." unless every attribute in
// `state` exists on `obj` and is not None.
void require_fitted(py::handle obj, const char* class_name,
                    std::initializer_list<const char*> state);
// The estimator: fitted once training has left the state a method reads (by default the
// tree and the feature names).
void require_fitted_estimator(py::handle self,
                              std::initializer_list<const char*> state = {"root", "colnamesX"});

// A word option lower-cased; ValueError `message` when it is not text or not in `allowed`.
std::string word_choice(py::handle value, std::initializer_list<const char*> allowed,
                        const char* message);

// ValueError naming `name` unless `value` is an integer (a count of decimals such as `rnd`).
void require_integer(py::handle value, const char* name);

// Pandas columns of nullable dtypes (Float64, Int64, boolean, ...) read as float64 with NaN
// for pd.NA; anything else is returned as it is. The caller's object is never changed.
py::object plain_dtypes(py::object data);
// A target as plain numbers: nullable dtypes as above, booleans as 0/1.
py::object plain_target(py::object target);

// Rows given as a list, a tuple or a single number become the array they spell (float64
// when every cell is a number, object otherwise); arrays and pandas objects are kept, with
// nullable dtypes made plain.
py::object as_rows(py::object rows);

// One profile for the fitted estimator: `as_rows` of it, which must hold exactly the
// model's p feature values (one row of a table, or a single value for a one-feature model).
// ValueError naming `arg` otherwise.
py::object checked_profile(py::handle self, py::object profile, const char* arg);

// The training inputs of fit, checked after the banner and before any other line: options
// the constructor stores unchecked, the bounds, the shape of X and Y, catvar, and every
// feature column (dates, text outside catvar, no value at all, infinite cells). Returns X and
// Y with nullable dtypes made plain.
// catvar, the bounds and check_data are replaced by their normalised values.
std::pair<py::object, py::object> checked_training_data(py::handle self, py::object X,
                                                        py::object Y, py::object& catvar,
                                                        py::object& y_LB, py::object& y_UB,
                                                        py::object& check_data);

// The caller's arguments of importance: `rnd`, `ALE_plot` positions, and X and y (when
// given) against each other and against the model. Returns X and y with nullable dtypes
// made plain.
std::pair<py::object, py::object> checked_importance_data(py::handle self, py::object X,
                                                          py::object y, py::handle ALE_plot,
                                                          py::handle rnd);

}  // namespace moltra
