// The methods that help() lists, presented as a Python user expects them.
#pragma once

#include "module/pyenv.hpp"

namespace moltra {

// Replaces every public or special method (`fit`, `__init__`, `__repr__`) of the finished class
// `cls` by a small descriptor that binds like a Python function. pybind11's functions are
// built-ins whose `__self__` is pybind11's own function record, which pydoc takes for a bound
// method ("... from pybind11_builtins.pybind11_detail_function_record_..."); the descriptor
// carries the method's name, qualified name, module, signature and docstring, and checks a
// call's arguments against the signature first, so that a misspelt keyword is refused as Python
// refuses it ("got an unexpected keyword argument"), with the closest name. `__init__` points
// to the class's own docstring, which holds the parameters. Internal methods ("_fit_leaf")
// stay pybind11 functions.
void present_methods(py::object cls);
// The same for a function of the module (turbosolve).
py::object present_function(py::object func);

}  // namespace moltra
