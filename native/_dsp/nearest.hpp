// Exact nearest centre by squared Euclidean distance, in double precision. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// For each of the n queries (rows of dim values), the index of the nearest of the k
// centres; of centres at the same distance the lowest index wins. k must be above 0.
// Queries may be float or double; distances are always taken in double.
template <typename Query>
void nearest_centres(const double* centres, std::size_t k, const Query* queries, std::size_t n,
                     std::size_t dim, std::int64_t* out);

}  // namespace dsp
