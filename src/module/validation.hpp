// Checks that the public entry points run before any work, so that a wrong argument is
// reported in one line that names it, instead of surfacing later as some inner library's
// message (or after a report has already been printed).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "module/file_names.hpp"
#include "module/pyenv.hpp"

namespace moltra {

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
std::pair<py::object, py::object> checked_training_data(py::handle self, py::object X,
                                                        py::object Y, py::handle catvar,
                                                        py::handle y_LB, py::handle y_UB,
                                                        bool check_data);

// The caller's arguments of importance: `rnd`, `ALE_plot` positions, and X and y (when
// given) against each other and against the model. Returns X and y with nullable dtypes
// made plain.
std::pair<py::object, py::object> checked_importance_data(py::handle self, py::object X,
                                                          py::object y, py::handle ALE_plot,
                                                          py::handle rnd);

}  // namespace moltra
