#pragma once

#include <string>

namespace moltra {

// The badge printed in front of an R² value; NaN fails every threshold.
std::string r2_badge(double r2);

}  // namespace moltra
