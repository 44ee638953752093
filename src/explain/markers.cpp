/*
 * Looks up the column behind each coefficient position and sorts the positions, not the columns,
 * into two lists.
 */
#include "explain/markers.hpp"

namespace moltra {

std::pair<std::vector<long>, std::vector<long>> filter_numeric(
    const std::vector<long>& nonzero_full_indices, const std::set<long>& catvar_set,
    const std::vector<long>& beta_ix_list) {
    std::vector<long> numeric, categoric;
    const long n = static_cast<long>(nonzero_full_indices.size());
    for (long ix : beta_ix_list) {
        // Negative positions count from the end, as a sequence lookup would.
        const long at = ix < 0 ? ix + n : ix;
        // With 4 entries, -1 has become 3 and passes, while -5 has become -1 and raises.
        if (at < 0 || at >= n) throw py::index_error("list index out of range");
        (catvar_set.count(nonzero_full_indices[at]) ? categoric : numeric).push_back(ix);
    }
    return {numeric, categoric};
}

}  // namespace moltra
