// OpenEXR through the OpenEXR 3 library. Before the library sees a file, its
// first header is scanned here: every attribute must lie inside the bytes, and
// the data window, tile size and channel list give the memory the decode will
// need, which is checked against the limits.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <Iex.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "image/codec.hpp"
#include "image/exr_memory.hpp"

namespace quorvex::image {

namespace {

// The first four bytes of the file, read little-endian, must equal this value, or scan_header
// refuses the bytes as not OpenEXR.
constexpr uint32_t kExrMagic = 20000630;
// Bits of the version word (the second four bytes); scan_header sets `tiled` and `deep` from them,
// and a "tiles" or "type" attribute can set the same facts again.
constexpr uint32_t kFlagTiled = 0x200;
constexpr uint32_t kFlagDeep = 0x800;
constexpr uint32_t kFlagMultipart = 0x1000;

// Scan lines per compressed chunk, by the compression code of the header.
constexpr uint64_t kLinesPerChunk[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};

// What scan_header gathers from the first header for decode_exr and decode_bytes. The default
// window (max below min) reads as empty, and `has_window` tells a window that was read from one
// that was never found.
struct HeaderFacts {
  int64_t x_min = 0, y_min = 0, x_max = -1, y_max = -1;
  bool has_window = false;
  // Summed by channel_list_bytes; stays 0 with no channel list, which decode_bytes raises to 4.
  uint64_t channel_bytes = 0;  // bytes of one pixel over all channels
  // Taken from kLinesPerChunk by the compression code; 1 for a code outside the table.
  uint64_t lines_per_chunk = 1;
  uint64_t tile_w = 0, tile_h = 0;
  bool tiled = false;
  bool deep = false;
};

// A read position over a byte span. Each reading call checks the bytes left and moves only on
// success, so a failed read leaves the position where it was; `take` checks nothing, and callers
// compare with remaining() first.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  // Reads up to the next zero byte and steps past it; with no zero byte left it fails, so an
  // unterminated name ends the scan as truncated.
  bool cstring(std::string& out) {
    const auto* start = b_.data() + pos_;
    const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, b_.size() - pos_));
    if (!end) return false;
    out.assign(reinterpret_cast<const char*>(start), size_t(end - start));
    pos_ += size_t(end - start) + 1;
    return true;
  }
  bool u32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = uint32_t(b_[pos_]) | uint32_t(b_[pos_ + 1]) << 8 | uint32_t(b_[pos_ + 2]) << 16 | uint32_t(b_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }
  // Sign-extends the 32-bit value, so the bytes FF FF FF FF give -1 and a negative window corner
  // stays negative.
  bool i32(int64_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    v = int32_t(u);
    return true;
  }
  bool skip(size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  size_t remaining() const { return b_.size() - pos_; }
  std::span<const uint8_t> take(size_t n) {
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A zero byte where a name would start ends the attribute list; at the end of the data this is
  // false, so the next cstring fails and the header counts as truncated.
  bool at_end_marker() const { return pos_ < b_.size() && b_[pos_] == 0; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Each entry is a name, a u32 type and 12 more bytes; type 1 adds 2 bytes and any other type 4.
// For half R, G, B and float A that is 2 + 2 + 2 + 4 = 10. A cut-off entry stops the loop and
// keeps the sum so far.
uint64_t channel_list_bytes(std::span<const uint8_t> value) {
  Cursor c(value);
  uint64_t total = 0;
  std::string name;
  while (!c.at_end_marker() && c.cstring(name)) {
    uint32_t type = 0;
    if (!c.u32(type) || !c.skip(12)) break;
    total += type == 1 ? 2 : 4;  // HALF is 2 bytes; UINT and FLOAT are 4
  }
  return total;
}

// Walks name, type, size and value for each attribute; only the attributes below are read, and
// `take` skips every other value whole.
CodecResult<HeaderFacts> scan_header(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  uint32_t magic = 0, version = 0;
  if (!c.u32(magic) || magic != kExrMagic || !c.u32(version))
    return std::unexpected(std::string("not an OpenEXR file"));
  HeaderFacts f;
  f.deep = (version & kFlagDeep) != 0;
  f.tiled = (version & kFlagTiled) != 0;
  std::string name, type;
  while (true) {
    if (c.at_end_marker()) break;
    if (!c.cstring(name) || !c.cstring(type)) return std::unexpected(std::string("truncated OpenEXR header"));
    uint32_t size = 0;
    // The size is checked against the bytes left before `take`, so every value lies inside the
    // file.
    if (!c.u32(size) || size > c.remaining()) return std::unexpected(std::string("truncated OpenEXR header"));
    const auto value = c.take(size);
    Cursor v(value);
    if (name == "dataWindow" && type == "box2i") {
      if (!v.i32(f.x_min) || !v.i32(f.y_min) || !v.i32(f.x_max) || !v.i32(f.y_max))
        return std::unexpected(std::string("malformed OpenEXR data window"));
      f.has_window = true;
    } else if (name == "channels" && type == "chlist") {
      f.channel_bytes = channel_list_bytes(value);
    } else if (name == "compression" && type == "compression" && size >= 1) {
      // For example code 3 gives 16 lines per chunk and code 0 gives 1.
      f.lines_per_chunk = value[0] < std::size(kLinesPerChunk) ? kLinesPerChunk[value[0]] : 1;
    } else if (name == "tiles" && type == "tiledesc") {
      uint32_t tw = 0, th = 0;
      if (!v.u32(tw) || !v.u32(th)) return std::unexpected(std::string("malformed OpenEXR tile description"));
      f.tile_w = tw;
      f.tile_h = th;
      f.tiled = true;
    } else if (name == "type" && type == "string") {
      const std::string_view t(reinterpret_cast<const char*>(value.data()), value.size());
      if (t.starts_with("deep")) f.deep = true;
    }
  }
  if (!f.has_window) return std::unexpected(std::string("OpenEXR header has no data window"));
  return f;
}

// Lets the library read from the span. A read past the end throws, and decode_exr's catch turns
// that into an error; read returns true while bytes remain.
class MemoryIStream : public Imf::IStream {
 public:
  explicit MemoryIStream(std::span<const uint8_t> b) : Imf::IStream("memory"), b_(b) {}
  bool read(char c[], int n) override {
    // n is compared with the size first, so `size - n` cannot wrap and `pos_ + n` is never formed.
    if (n < 0 || uint64_t(n) > b_.size() || pos_ > b_.size() - uint64_t(n))
      throw Iex::InputExc("unexpected end of OpenEXR data");
    std::memcpy(c, b_.data() + pos_, size_t(n));
    pos_ += uint64_t(n);
    return pos_ < b_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::span<const uint8_t> b_;
  uint64_t pos_ = 0;
};

// The memory a decode needs: our float pixels plus the library's chunk buffers.
uint64_t decode_bytes(const HeaderFacts& f, uint64_t width, uint64_t height) {
  // Four floats per pixel whatever the channels. For 1000 x 1000 with code 3 (16 lines) and three
  // half channels: 16,000,000 + 16,000 * 6 * 2 + 1000 * 8 = 16,200,000 bytes.
  const uint64_t pixels = width * height * 4 * sizeof(float);
  const uint64_t chunk = f.tiled ? f.tile_w * f.tile_h : width * f.lines_per_chunk;
  const uint64_t chunks = f.tiled ? ((width + std::max<uint64_t>(f.tile_w, 1) - 1) / std::max<uint64_t>(f.tile_w, 1)) *
                                        ((height + std::max<uint64_t>(f.tile_h, 1) - 1) / std::max<uint64_t>(f.tile_h, 1))
                                  : height;
  const uint64_t levels = f.tiled ? 4 : 1;  // mip and rip maps at most quadruple the tile table
  // At least 4 bytes per pixel are counted for the chunk buffers, even when the channel list gave
  // fewer or none.
  return pixels + chunk * std::max<uint64_t>(f.channel_bytes, 4) * 2 + chunks * levels * 8;
}

}  // namespace

CodecResult<Image> decode_exr(std::span<const uint8_t> bytes, const Limits& limits) {
  auto facts = scan_header(bytes);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const HeaderFacts& f = *facts;
  // Deep files are refused as Unsupported before any size is worked out.
  if (f.deep) return std::unexpected(CodecError::unsupported("deep OpenEXR images are not supported"));
  // The window is checked before width and height are formed, so both are at least 1.
  if (f.x_max < f.x_min || f.y_max < f.y_min) return std::unexpected(std::string("OpenEXR data window is empty"));
  const uint64_t width = uint64_t(f.x_max - f.x_min) + 1;
  const uint64_t height = uint64_t(f.y_max - f.y_min) + 1;
  // The limits are checked before the library parses the file, so a header that announces a huge
  // image is refused before any library allocation.
  if (auto over = check_limits(width, height, decode_bytes(f, width, height), limits))
    return std::unexpected(std::move(*over));

  try {
    MemoryIStream stream(bytes);
    Imf::InputFile file(stream, 0);
    // The library's own size must match the one scanned here, since the limits were checked and
    // the sample buffer sized from the scanned one.
    const Imath::Box2i window = file.header().dataWindow();
    if (int64_t(window.max.x) - window.min.x + 1 != int64_t(width) ||
        int64_t(window.max.y) - window.min.y + 1 != int64_t(height))
      return std::unexpected(std::string("OpenEXR data window changed while reading"));
    const Imf::ChannelList& channels = file.header().channels();
    // Any one of R, G or B counts as RGB; a missing one is filled with the slice's fill value 0.0.
    const bool rgb = channels.findChannel("R") || channels.findChannel("G") || channels.findChannel("B");
    const bool luminance = !rgb && channels.findChannel("Y");
    if (!rgb && !luminance) return std::unexpected(std::string("OpenEXR image has no RGB or luminance channels"));
    for (auto it = channels.begin(); it != channels.end(); ++it) {
      if (it.channel().xSampling != 1 || it.channel().ySampling != 1)
        return std::unexpected(CodecError::unsupported("subsampled OpenEXR channels are not supported"));
    }
    const bool alpha = channels.findChannel("A") != nullptr;
    const size_t n = alpha ? 4 : 3;
    // Interleaved, n floats per pixel, rows top to bottom; every sample starts at 0.
    std::vector<float> samples(size_t(width) * height * n, 0.0f);
    Imf::FrameBuffer fb;
    const size_t xs = n * sizeof(float);
    const size_t ys = xs * width;
    // Made with the data window, so the window's first pixel lands at samples[offset] even when
    // the window does not start at 0,0.
    auto slice = [&](size_t offset) {
      return Imf::Slice::Make(Imf::FLOAT, samples.data() + offset, window, xs, ys, 1, 1, 0.0);
    };
    if (luminance) {
      // Luminance goes into the first slot only and is copied into G and B after the read.
      fb.insert("Y", slice(0));
    } else {
      fb.insert("R", slice(0));
      fb.insert("G", slice(1));
      fb.insert("B", slice(2));
    }
    if (alpha) fb.insert("A", slice(3));
    file.setFrameBuffer(fb);
    file.readPixels(window.min.y, window.max.y);
    if (luminance) {
      for (size_t i = 0; i < samples.size(); i += n) samples[i + 1] = samples[i + 2] = samples[i];
    }
    return alpha ? Image::from_rgba32f(uint32_t(width), uint32_t(height), std::move(samples))
                 : Image::from_rgb32f(uint32_t(width), uint32_t(height), std::move(samples));
  } catch (const std::bad_alloc&) {
    throw;  // an allocation failure is the caller's to report, not a damaged file
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

CodecResult<std::vector<uint8_t>> encode_exr(const Image& img) {
  if (img.color != ColorType::Rgb32F && img.color != ColorType::Rgba32F)
    return std::unexpected(std::string("OpenEXR encoding takes float RGB or RGBA samples"));
  if (img.width == 0 || img.height == 0) return std::unexpected(std::string("OpenEXR cannot hold an empty image"));
  const auto& s = img.as<float>();
  const size_t n = channel_count(img.color);
  // The buffer must hold exactly n floats for each pixel before the library is given pointers into
  // it.
  if (s.size() != img.pixels() * n) return std::unexpected(std::string("sample buffer does not match the image size"));
  try {
    // Data and display window both 0..width-1 by 0..height-1, with ZIP compression.
    Imf::Header header(int(img.width), int(img.height), 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                       Imf::ZIP_COMPRESSION);
    static constexpr const char* kNames[] = {"R", "G", "B", "A"};
    for (size_t c = 0; c < n; ++c) header.channels().insert(kNames[c], Imf::Channel(Imf::FLOAT));
    MemoryOStream stream;
    {
      Imf::OutputFile file(stream, header, 0);
      Imf::FrameBuffer fb;
      const size_t xs = n * sizeof(float);
      for (size_t c = 0; c < n; ++c)
        fb.insert(kNames[c], Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(s.data() + c)), xs,
                                        xs * img.width));
      file.setFrameBuffer(fb);
      // All rows are written in a single call.
      file.writePixels(int(img.height));
    }
    return std::move(stream.out);
  } catch (const std::bad_alloc&) {
    throw;  // an allocation failure is the caller's to report, not a damaged file
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quorvex::image
