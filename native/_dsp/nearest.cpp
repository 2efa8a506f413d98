#include "nearest.hpp"

namespace dsp {

// Direct distances: no |q|^2 - 2 q.c + |c|^2 expansion, whose cancellation could
// misorder near-ties. The sets are small (tens of centres), so this costs little.
void nearest_centres(const double* centres, std::size_t k, const double* queries, std::size_t n,
                     std::size_t dim, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double* q = queries + i * dim;
        std::size_t best = 0;
        double best_distance = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double* c = centres + j * dim;
            double distance = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double diff = q[d] - c[d];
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

}  // namespace dsp
