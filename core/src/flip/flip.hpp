#pragma once
// The FLIP image-difference metric (Andersson et al., HPG 2020; HDR variant,
// Eurographics 2021) and its error colour map.
//
// Inputs are three float samples per pixel, row-major; the reference is the
// image the test is measured against. The LDR metric takes display-encoded
// (sRGB) colours in [0, 1]; the HDR metric takes linear colours, finite and
// not negative. Both return one error value in [0, 1] per pixel, or a message
// saying why the input was refused.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::flip {

template <class T>
using Result = std::expected<T, std::string>;

// The tone mappers of the HDR metric.
enum class Tonemapper : uint8_t { aces, hable, reinhard };
inline constexpr std::string_view kTonemapperNames[] = {"aces", "hable", "reinhard"};
// The name table the record readers and writers use: the exact lower-case names.
constexpr std::span<const std::string_view> enum_names(Tonemapper) { return kTonemapperNames; }
// "aces", "hable", "reinhard"
std::string_view name(Tonemapper t);

// LDR FLIP of float colours (clamped to [0, 1] before use).
Result<std::vector<float>> ldr(std::span<const float> reference, std::span<const float> test, uint32_t width,
                               uint32_t height, float ppd);
// LDR FLIP of 8-bit RGB colours, each byte read as byte / 255. Gives exactly
// the map `ldr` gives for those float values.
Result<std::vector<float>> ldr_bytes(std::span<const uint8_t> reference, std::span<const uint8_t> test,
                                     uint32_t width, uint32_t height, float ppd);
// `ldr_bytes` of 8-bit RGBA images whose alphas are all 255, read in place:
// the colour bytes of each pixel give exactly the map `ldr_bytes` gives for
// them, the alpha bytes are not read as colour. Sizes are checked as four
// bytes per pixel.
Result<std::vector<float>> ldr_opaque_rgba(std::span<const uint8_t> reference, std::span<const uint8_t> test,
                                           uint32_t width, uint32_t height, float ppd);
// `ldr_bytes` of one reference against each of several tests (at least one),
// sharing the work on the reference: one map per test, each exactly the map
// `ldr_bytes` gives for that pair. Refuses as `ldr_bytes` refuses the first
// test it would refuse.
Result<std::vector<std::vector<float>>> ldr_bytes_each(std::span<const uint8_t> reference,
                                                       std::span<const std::span<const uint8_t>> tests,
                                                       uint32_t width, uint32_t height, float ppd);

struct HdrOptions {
  std::optional<float> start_exposure;
  std::optional<float> stop_exposure;
  std::optional<uint32_t> num_exposures;
  float ppd = 67.0f;
  Tonemapper tonemapper = Tonemapper::aces;
};

// The exposures an HDR comparison evaluates: start + i * (stop - start) / (count - 1).
struct ExposureRange {
  float start = 0.0f;
  float stop = 0.0f;
  uint64_t count = 0;
  Tonemapper tonemapper = Tonemapper::aces;
};

// Checks both inputs as `hdr` does, then fills the missing endpoints and count
// from the reference (its maximum and median luminance); refuses a range that
// is not finite or runs backwards.
Result<ExposureRange> exposure_range(std::span<const float> reference, std::span<const float> test, uint32_t width,
                                     uint32_t height, const HdrOptions& options);
// HDR FLIP over the exposures of `range`: per pixel the largest LDR error of
// the tone-mapped pair.
Result<std::vector<float>> hdr(std::span<const float> reference, std::span<const float> test, uint32_t width,
                               uint32_t height, const ExposureRange& range, float ppd);

// The error colour map: one RGB colour (three floats) per value. Refuses a
// value that is negative or not finite, and a count other than width * height.
Result<std::vector<float>> magma(std::span<const float> values, uint32_t width, uint32_t height);
const std::array<std::array<float, 3>, 256>& magma_table();

namespace detail {
// The instruction sets the vector passes are compiled for, narrowest first;
// every form gives the same bits.
enum class VectorForm : uint8_t { baseline, avx2, avx512 };
// The widest form this CPU runs: the one the passes use unless told otherwise.
VectorForm widest_vector_form();
// Runs the vector passes in `form` (or the widest this CPU runs, if that is
// narrower) from now on, in every thread. For tests of the narrower forms.
void use_vector_form(VectorForm form);
// The horizontal filter pass as the metric runs it: out[x] = sum over k, in
// order, of weights[k] * padded[x + k]; padded holds out.size() +
// weights.size() - 1 values (at least one weight). Exposed for its tests.
void horizontal_pass(std::span<const float> padded, std::span<const float> weights, std::span<float> out);
// The vertical filter pass as the metric runs it, over columns from ..
// from + out.size() - 1: out[x - from] = sum over k, in order, of
// weights[k] * rows[k][x], where runs of one value along the rows are found
// first. One row per weight, all of one length.
void vertical_pass(std::span<const std::span<const float>> rows, std::span<const float> weights, size_t from,
                   std::span<float> out);
// The passes with one to three weight sets of one length summed over the same
// input together, as the metric sums its kernels that share a row: outs[j]
// from weights[j], every output of one length. The vertical passes make two
// output rows together, as the metric does, when given one row more than
// there are weights: then outs[kernels + j] is the sum of weights[j] over
// rows[1 ..] (one or two weight sets).
void horizontal_passes(std::span<const float> padded, std::span<const std::span<const float>> weights,
                       std::span<const std::span<float>> outs);
void vertical_passes(std::span<const std::span<const float>> rows, std::span<const std::span<const float>> weights,
                     size_t from, std::span<const std::span<float>> outs);
// The per-pixel end of the metric on one block of columns: colour[0..3] are
// the filtered Y', Cx and the two parts of Cz of the reference and
// colour[4..7] the test's, feature[0..3] the reference's dx', ddx', dy, ddy
// and feature[4..7] the test's, all of one length; gives the error per
// column. `plain` takes one std::pow per value instead of the gathered block
// powers the metric runs. Exposed for its tests.
std::vector<float> block_error(std::span<const std::span<const float>> colour,
                               std::span<const std::span<const float>> feature, bool plain);
}  // namespace detail

}  // namespace quorvex::flip
