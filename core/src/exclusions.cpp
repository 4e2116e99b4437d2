/*
 * Measures what a mask hid from an entry's FLIP map and judges the entry again with the mask
 * entries removed. pixels resolves the measured comparison and the scope-only mask from the run
 * configuration. pixels_with then merges excluded()'s runs, count, error and digest with the
 * regions evaluated again, and feeds them to without_masks. The digest of an all-zero mask is
 * cached per frame size for the whole process.
 */
#include "exclusions.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "localized.hpp"
#include "report/report.hpp"

namespace quorvex::exclusions {

namespace detail {

namespace {

// The digest of `n` zero bytes: the resolved mask of a frame that nothing
// masks. Every compare of a run without masks asks for it at the frame's
// size, so the few latest sizes keep their digest for the process.
std::string zeros_digest(std::size_t n) {
  // The cache holds up to eight sizes, oldest first. The lock is held for the lookup and again for
  // the insert but not while hashing, so other callers are not blocked during a long hash.
  static std::mutex guard;
  static std::vector<std::pair<std::size_t, std::string>> known;  // newest last
  constexpr std::size_t kKept = 8;
  {
    const std::lock_guard lock(guard);
    for (const auto& [size, digest] : known)
      if (size == n) return digest;
  }
  static constexpr std::array<std::uint8_t, 64 * 1024> kZeros{};
  localized::Sha256 hash;
  // Hashes n zero bytes in pieces taken from one static 64 KiB array rather than allocating n
  // bytes. For example, n = 150000 is fed as 65536, 65536 and 18928.
  for (std::size_t left = n; left > 0;) {
    const std::size_t take = std::min(left, kZeros.size());
    hash.update(std::span<const std::uint8_t>(kZeros.data(), take));
    left -= take;
  }
  std::string digest = localized::hex_text(hash.finish());
  const std::lock_guard lock(guard);
  // With eight sizes kept, the oldest is dropped before the new one is appended.
  if (known.size() == kKept) known.erase(known.begin());
  known.emplace_back(n, digest);
  return digest;
}

}  // namespace

Excluded excluded(std::span<const float> map, MaskView mask) {
  Excluded out;
  const std::size_t n = map.size();
  // A mask shorter than the map counts as 0 past its end; a longer mask is cut to the map's
  // length.
  const std::span<const std::uint8_t> bits = mask ? mask->first(std::min(mask->size(), n)) : std::span<const std::uint8_t>();
  // Only the lowest bit of each byte counts, so a byte of 2 excludes nothing. With no such bit
  // set, the cached digest of n zeros stands in for hashing.
  if (std::none_of(bits.begin(), bits.end(), [](std::uint8_t m) { return (m & 1) != 0; })) {
    // Nothing excluded: the resolved mask is all zeros.
    out.mask_sha256 = zeros_digest(n);
    return out;
  }
  localized::Sha256 hash;
  std::array<std::uint8_t, 64 * 1024> chunk;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The hashed bytes are one 0 or 1 per map pixel. An all-clear mask therefore hashes to the
    // same digest zeros_digest gives.
    const std::uint8_t bit = i < bits.size() ? (bits[i] & 1) : 0;
    chunk[filled++] = bit;
    if (filled == chunk.size()) {
      hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
      filled = 0;
    }
    if (bit == 0) continue;
    const double v = static_cast<double>(map[i]);
    ++out.pixels;
    out.error_sum += v;
    // The maximum starts at 0. A NaN value never compares greater, so it never becomes the
    // maximum, though it still enters the sum.
    if (v > out.error_max) out.error_max = v;
    // A pixel extends the last run when it sits right after that run's end. For example, set bits
    // at 5, 6, 7 and 9 give runs (5,3) and (9,1).
    if (!out.runs.empty() && out.runs.back()[0] + out.runs.back()[1] == i)
      ++out.runs.back()[1];
    else
      out.runs.push_back({i, 1});
  }
  // Flushes the last partial chunk; when n is a multiple of the chunk size this adds zero bytes.
  hash.update(std::span<const std::uint8_t>(chunk.data(), filled));
  out.mask_sha256 = localized::hex_text(hash.finish());
  return out;
}

report::Status without_masks(const Verdict& v) {
  using report::Status;
  // Identity mode decides from bit identity alone, and an unknown bit_identical fails.
  if (v.identity) return v.bit_identical == true ? Status::Pass : Status::Fail;
  // A NaN statistic fails; a value exactly at the threshold passes.
  if (std::isnan(v.full_frame_value) || v.full_frame_value > v.threshold) return Status::Fail;
  for (const auto& r : v.regions)
    if (r.status == Status::Fail) return Status::Fail;
  // The hotspot limit fails at equality, unlike the entry threshold.
  if (v.hotspot_fail && v.comparison_max >= *v.hotspot_fail) return Status::Fail;
  return Status::Pass;
}

Result<PixelExclusions> pixels_with(const regions::detail::Measured& measured, MaskView mask,
                                    const report::Entry& entry, std::optional<PixelMask> scope_only,
                                    const regions::detail::Settings& settings) {
  const std::uint32_t w = measured.metrics.width, h = measured.metrics.height;
  Excluded ex = excluded(measured.map, mask);

  // The entry judged again with the mask entries removed; the layer scope stays.
  report::Entry copy = entry;
  // The work is done on a copy so the caller's entry is untouched. evaluate_with rewrites the
  // copy's regions, which without_masks then reads.
  if (auto ev = regions::detail::evaluate_with(copy, measured, std::move(scope_only), settings); !ev)
    return fail(ev.error());

  PixelExclusions out;
  out.dimensions = {w, h};
  // The statistic over every pixel of the unaltered comparison, masked or not.
  out.full_frame_value = report::statistic(measured.metrics, entry.metric_used);
  out.without_masks = without_masks(Verdict{settings.identity, entry.bit_identical, out.full_frame_value,
                                            entry.threshold, copy.regions, settings.hotspot_fail,
                                            measured.metrics.max});
  out.runs = std::move(ex.runs);
  out.mask_sha256 = std::move(ex.mask_sha256);
  out.pixels = ex.pixels;
  out.error_sum = ex.error_sum;
  // Mean and max stay absent when nothing is excluded, which avoids dividing by zero.
  if (ex.pixels > 0) {
    out.error_mean = ex.error_sum / static_cast<double>(ex.pixels);
    out.error_max = ex.error_max;
  }
  return out;
}

}  // namespace detail

Result<PixelExclusions> pixels(const compare::Comparison& comparison, MaskView mask, const report::Entry& entry,
                               const config::RunConfig& config) {
  const regions::detail::Measured measured = regions::detail::measured(comparison);
  auto scope_only =
      regions::detail::effective_mask(entry.name, measured.metrics.width, measured.metrics.height, config, false);
  // A failure to resolve the scope-only mask is returned as it is.
  if (!scope_only) return fail(scope_only.error());
  return detail::pixels_with(measured, mask, entry, std::move(*scope_only), regions::detail::settings_of(config));
}

}  // namespace quorvex::exclusions
