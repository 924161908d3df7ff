// The floor of an array conversion: one plain loop over the values, compiled
// on its own at -O3 (see CMakeLists.txt) so that it is vectorized whatever
// the count, which it gets at run time like the libraries do.
#include <cstddef>

void floor_scale(const double* __restrict x, double* __restrict y, std::size_t n, double k) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * k;
}

void floor_scale_offset(const double* __restrict x, double* __restrict y, std::size_t n,
                        double k, double c) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * k + c;
}
