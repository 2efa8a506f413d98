#include "nearest.hpp"

namespace dsp {

// Direct distances: no |q|^2 - 2 q.c + |c|^2 expansion, whose cancellation could
// misorder near-ties. The sets are small (tens of centres), so this costs little.
template <typename Query>
void nearest_centres(const double* centres, std::size_t k, const Query* queries, std::size_t n,
                     std::size_t dim, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const Query* q = queries + i * dim;
        std::size_t best = 0;
        double best_distance = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double* c = centres + j * dim;
            double distance = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double diff = static_cast<double>(q[d]) - c[d];
                distance += diff * diff;
            }
            if (j == 0 || distance < best_distance) {
                best = j;
                best_distance = distance;
            }
        }
        out[i] = static_cast<std::int64_t>(best);
    }
}

template void nearest_centres<float>(const double*, std::size_t, const float*, std::size_t, std::size_t,
                                     std::int64_t*);
template void nearest_centres<double>(const double*, std::size_t, const double*, std::size_t, std::size_t,
                                      std::int64_t*);

}  // namespace dsp
