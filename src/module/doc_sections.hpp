// The parts of the public docstrings that the argument table does not hold: what a call
// returns, the attributes a class keeps, and a line of use. The docstrings are written in the
// layout scikit-learn's users read (Parameters, Returns, Attributes, Examples).
#pragma once

#include <string>

namespace moltra {

// The sections that follow "Parameters" in the docstring of `qualname` ("ZEZAVUvezizaru.fit",
// "Lorix.__init__"), each with its heading and rule; empty when there are none.
std::string doc_sections(const std::string& qualname);

}  // namespace moltra
