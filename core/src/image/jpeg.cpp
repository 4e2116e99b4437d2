// JPEG through libjpeg-turbo. libjpeg reports errors by longjmp: the state it
// must release lives in a struct owned by the caller, and the function holding
// setjmp keeps no locals with destructors, so a jump skips nothing.
//
// libjpeg only warns about damaged data (a file cut short, a scan holding
// fewer rows than its frame declares, corrupt entropy-coded bytes) and fills
// what is missing with grey; such a file is refused here like any other
// decoder failure, so that a damaged input never passes for a whole image.
#include <cstdio>  // jpeglib.h needs FILE and size_t
#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>  // the message codes

#include "image/codec.hpp"
#include "image/parallel.hpp"
#include "paths.hpp"
#include "threads.hpp"

namespace quorvex::image {

namespace {

// Progressive files with more scans than this are refused (a scan bomb).
constexpr int kMaxScans = 500;

struct JpegDecode {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  bool adobe_cmyk = false;
  // Set before the decode: an RGB or YCbCr file is decoded straight into
  // `rgba` (alpha 255) instead of `image`.
  bool want_rgba = false;
  // Set by the decode of a large one-scan colour file when `bands` > 1: the
  // scanlines are left to `run_band`, a band of rows per decoder.
  unsigned bands = 1;
  bool banded = false;
  Image image;
  RgbaImage rgba;
  std::vector<uint8_t> cmyk_row;

  JpegDecode() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    std::memset(&progress, 0, sizeof progress);
  }
  ~JpegDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

JpegDecode* state_of(j_common_ptr cinfo) { return static_cast<JpegDecode*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegDecode* s = state_of(cinfo);
  (*cinfo->err->format_message)(cinfo, s->message);
  std::longjmp(s->jump, 1);
}

void on_output(j_common_ptr) {}

// Warnings that say nothing about the pixel data: an unknown version or
// colour-transform code in an application marker, sequential-scan parameters
// outside the standard's values (ignored by the decoder), and a caller's own
// misuse. Every other warning is damage: data missing, corrupt entropy-coded
// data, bytes between segments, restart markers out of order, an inconsistent
// progression.
bool harmless_warning(int code) {
  return code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_NOT_SEQUENTIAL ||
         code == JWRN_TOO_MUCH_DATA;
}

// libjpeg's message hook: level -1 is a warning, higher levels are traces. The
// first damage warning ends the decode with its text as the failure.
void on_emit(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  if (harmless_warning(cinfo->err->msg_code)) {
    ++cinfo->err->num_warnings;
    return;
  }
  on_error(cinfo);
}

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    JpegDecode* s = state_of(cinfo);
    std::snprintf(s->message, sizeof s->message, "JPEG holds more than %d scans", kMaxScans);
    std::longjmp(s->jump, 1);
  }
}

// CMYK sample to RGB: Adobe files store the inks inverted.
uint8_t ink_to_channel(uint8_t c, uint8_t k, bool inverted) {
  const unsigned cc = inverted ? c : 255u - c;
  const unsigned kk = inverted ? k : 255u - k;
  return uint8_t((cc * kk + 127u) / 255u);
}

// A band decoder skips the rows above its band, entropy-decoding them: bands
// shorter than this would cost more in skipping than they save.
constexpr unsigned kMinBandRows = 256;
// The share of a row's decode into RGBA that skipping it still costs (its
// entropy decoding; measured at 0.38 on a noisy 12-megapixel photograph at
// quality 90, 4:2:0).
constexpr double kSkipShare = 0.38;

// Sets up the decoder of `s` on the bytes as `run_decode` does.
void start(JpegDecode& s, std::span<const uint8_t> bytes) {
  s.cinfo.err = jpeg_std_error(&s.err);
  s.err.error_exit = on_error;
  s.err.emit_message = on_emit;
  s.err.output_message = on_output;
  s.cinfo.client_data = &s;
  s.created = true;
  jpeg_create_decompress(&s.cinfo);
  s.progress.progress_monitor = on_progress;
  s.cinfo.progress = &s.progress;
  jpeg_mem_src(&s.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s.cinfo, TRUE);
}

// Rows [first, end) of a one-scan colour file, as RGBA rows into `out`: the
// rows above are skipped, which entropy-decodes them (the DC predictions
// and the upsampling context come out as in one pass over all rows). False
// with s.message set on failure.
bool run_band(JpegDecode& s, std::span<const uint8_t> bytes, uint64_t max_memory, uint32_t first, uint32_t end,
              uint8_t* out) {
  if (setjmp(s.jump)) return false;
  start(s, bytes);
  s.cinfo.out_color_space = JCS_EXT_RGBA;
  s.cinfo.mem->max_memory_to_use = long(max_memory);
  jpeg_start_decompress(&s.cinfo);
  if (first > 0) jpeg_skip_scanlines(&s.cinfo, first);
  const size_t row_bytes = size_t(s.cinfo.output_width) * 4;
  while (s.cinfo.output_scanline < end) {
    JSAMPROW row = out + size_t(s.cinfo.output_scanline) * row_bytes;
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) break;
  }
  // The band that ends the image reads on to the end marker, as a decode of
  // the whole image does.
  if (end == s.cinfo.output_height) jpeg_finish_decompress(&s.cinfo);
  return true;
}

// Runs the decode; false with s.message set on failure.
bool run_decode(JpegDecode& s, std::span<const uint8_t> bytes, const Limits& limits) {
  if (setjmp(s.jump)) return false;
  start(s, bytes);

  const bool grey = s.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg-turbo's RGBA output runs the same upsampling and colour
  // conversion as its RGB output, the fourth byte set to 255.
  const bool rgba = s.want_rgba && !grey && !cmyk;
  s.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : rgba ? JCS_EXT_RGBA : JCS_RGB;
  s.adobe_cmyk = cmyk && s.cinfo.saw_Adobe_marker;
  const uint64_t width = s.cinfo.image_width;
  const uint64_t height = s.cinfo.image_height;
  const uint64_t channels = grey ? 1 : 3;
  {
    const auto over = check_limits(width, height, width * height * channels, limits);
    if (over) {
      std::strncpy(s.message, over->c_str(), sizeof s.message - 1);
      return false;
    }
  }
  // libjpeg's own buffers (the whole-image coefficients of a progressive
  // file) get the same bound; beyond it libjpeg fails instead of allocating.
  s.cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(limits.max_alloc, uint64_t(LONG_MAX)));

  jpeg_start_decompress(&s.cinfo);
  if (rgba) {
    s.rgba.width = uint32_t(width);
    s.rgba.height = uint32_t(height);
    s.rgba.data = zeroed_plane(size_t(width) * height * 4);
  }
  if (rgba && s.bands > 1 && !jpeg_has_multiple_scans(&s.cinfo) && height >= uint64_t(kMinBandRows) * 2) {
    s.banded = true;
    return true;
  }
  uint8_t* base = nullptr;
  if (rgba) {
    base = s.rgba.data.data();
  } else {
    s.image = Image::blank(grey ? ColorType::L8 : ColorType::Rgb8, uint32_t(width), uint32_t(height));
    base = const_cast<uint8_t*>(s.image.bytes().data());
  }
  if (cmyk) s.cmyk_row.resize(size_t(width) * 4);
  const size_t row_bytes = size_t(width) * (rgba ? 4 : channels);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    uint8_t* dst = base + size_t(s.cinfo.output_scanline) * row_bytes;
    JSAMPROW row = cmyk ? s.cmyk_row.data() : dst;
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) break;
    if (cmyk) {
      for (size_t x = 0; x < width; ++x) {
        const uint8_t* p = s.cmyk_row.data() + x * 4;
        for (int c = 0; c < 3; ++c) dst[x * 3 + c] = ink_to_channel(p[c], p[3], s.adobe_cmyk);
      }
    }
  }
  // Reading on to the end marker finds what follows the last scan: bytes
  // that belong to no segment, or the end of the data before the marker.
  // Nothing after the end marker is read.
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

// The failure text of a decode: libjpeg's message made valid UTF-8.
std::unexpected<std::string> failure(const JpegDecode& s) {
  return std::unexpected(paths::lossy_utf8(s.message));
}

}  // namespace

CodecResult<Image> decode_jpeg(std::span<const uint8_t> bytes, const Limits& limits) {
  JpegDecode s;
  if (!run_decode(s, bytes, limits)) return failure(s);
  return std::move(s.image);
}

CodecResult<std::variant<Image, RgbaImage>> decode_jpeg_rgba(std::span<const uint8_t> bytes, const Limits& limits) {
  JpegDecode s;
  s.want_rgba = true;
  // As many bands as threads share the parallel work here.
  s.bands = unsigned(threads::concurrency());
  if (!run_decode(s, bytes, limits)) return failure(s);
  if (s.banded) {
    // Bands of whole iMCU rows, one decoder each, side by side on the pool;
    // a failure is the first band's in row order (the one the data reaches
    // first, where one decoder over all rows fails too).
    const uint32_t h = s.rgba.height, unit = uint32_t(s.cinfo.max_v_samp_factor) * DCTSIZE;
    const uint32_t n = std::min(s.bands, h / kMinBandRows);
    // A band starting at row f costs about kSkipShare * f + its rows: band
    // k starts at c (1 - (1 - e)^k) / e rows, c chosen to end band n at h,
    // so that the later bands, which skip more, hold fewer rows.
    std::vector<uint32_t> starts(n + 1, h);
    const double e = kSkipShare, c = double(h) * e / (1.0 - std::pow(1.0 - e, double(n)));
    for (uint32_t b = 0; b < n; ++b) {
      const double f = c * (1.0 - std::pow(1.0 - e, double(b))) / e;
      starts[b] = std::min(h, uint32_t(f / unit + 0.5) * unit);
    }
    const uint64_t max_memory = std::min<uint64_t>(limits.max_alloc, uint64_t(LONG_MAX));
    std::vector<JpegDecode> decoders(n);
    std::vector<char> ok(n, 0);
    threads::parallel_for_each(uint32_t(0), n, [&](uint32_t b) {
      const uint32_t first = starts[b], end = starts[b + 1];
      ok[b] = first >= end || run_band(decoders[b], bytes, max_memory, first, end, s.rgba.data.data());
    });
    for (uint32_t b = 0; b < n; ++b)
      if (!ok[b]) return failure(decoders[b]);
  }
  if (s.rgba.width != 0) return std::move(s.rgba);
  return std::move(s.image);
}

}  // namespace quorvex::image
