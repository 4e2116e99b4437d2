#include "image/parallel.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quorvex::image {

void parallel_rows(size_t rows, size_t row_pixels, FunctionRef<void(size_t, size_t)> body) {
  if (rows == 0) return;
  const size_t grain = std::max<size_t>(1, kMinChunkPixels / std::max<size_t>(row_pixels, 1));
  if (rows <= grain) {
    body(0, rows);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace quorvex::image
