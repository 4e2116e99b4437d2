#include "exclusions.hpp"

#include <cmath>

#include "localized.hpp"

namespace quorvex::exclusions {

namespace detail {

Excluded excluded(std::span<const float> map, MaskView mask) {
  Excluded out;
  localized::Sha256 hash;
  std::array<std::uint8_t, 64 * 1024> chunk;
  std::size_t filled = 0;
  const std::size_t n = map.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t bit = mask && i < mask->size() ? ((*mask)[i] & 1) : 0;
    chunk[filled++] = bit;
    if (filled == chunk.size()) {
      hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
      filled = 0;
    }
    if (bit == 0) continue;
    const double v = static_cast<double>(map[i]);
    ++out.pixels;
    out.error_sum += v;
    if (v > out.error_max) out.error_max = v;
    if (!out.runs.empty() && out.runs.back()[0] + out.runs.back()[1] == i)
      ++out.runs.back()[1];
    else
      out.runs.push_back({i, 1});
  }
  hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
  out.mask_sha256 = localized::hex_text(hash.finish());
  return out;
}

report::Status without_masks(const Verdict& v) {
  using report::Status;
  if (v.identity) return v.bit_identical == true ? Status::Pass : Status::Fail;
  if (std::isnan(v.full_frame_value) || v.full_frame_value > v.threshold) return Status::Fail;
  for (const auto& r : v.regions)
    if (r.status == Status::Fail) return Status::Fail;
  if (v.hotspot_fail && v.comparison_max >= *v.hotspot_fail) return Status::Fail;
  return Status::Pass;
}

}  // namespace detail

}  // namespace quorvex::exclusions
