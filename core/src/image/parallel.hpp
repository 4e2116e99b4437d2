#pragma once
// Row-parallel execution of per-pixel passes on the shared data-parallel pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "function_ref.hpp"

namespace quorvex::image {

// The callbacks of the row passes (function_ref.hpp).
using quorvex::FunctionRef;

// Each chunk of rows holds at least this many pixels; smaller images run on
// the calling thread.
inline constexpr size_t kMinChunkPixels = 16384;

// Calls body(first_row, end_row) for disjoint row ranges that cover [0, rows),
// in parallel on the shared pool. `row_pixels` is the width of a row. Each
// range runs on one thread; the body may allocate its row scratch once per call.
void parallel_rows(size_t rows, size_t row_pixels, FunctionRef<void(size_t, size_t)> body);

// `n` zero bytes for a large plane. A plane handed back by recycle_plane is
// taken first (its pages are touched already: it is only zeroed, side by
// side on the pool); a fresh block of many megabytes asks the kernel for huge
// pages and is first touched side by side. Touched one after another, page
// by page, the faults of a 12-megapixel raster cost more than decoding it.
std::vector<uint8_t> zeroed_plane(size_t n);
// Hands a large plane's storage back for zeroed_plane to reuse while a
// BlockScope is open (a batch; with none open it is freed at once); a few
// planes (at most three, 128 MiB) are kept, the oldest let go first, and the
// last scope to close lets them all go.
void recycle_plane(std::vector<uint8_t>&& plane);
namespace detail {
// Lets every kept plane go unless a BlockScope is open.
void drop_kept_planes() noexcept;
// The bytes of the planes kept now.
size_t kept_plane_bytes() noexcept;
}  // namespace detail

// The instruction forms of the byte-plane passes compiled once per form
// (luma planes, the quality sums): integer arithmetic only, so every form
// gives the same bytes. The passes take the widest form this CPU runs.
enum class KernelForm : uint8_t { plain, avx2, avx512 };
bool kernel_form_available(KernelForm form);
KernelForm kernel_form();

namespace detail {
// Pins the form the passes take (tests compare them); none: the widest.
void pin_kernel_form(std::optional<KernelForm> form);
}  // namespace detail

}  // namespace quorvex::image
