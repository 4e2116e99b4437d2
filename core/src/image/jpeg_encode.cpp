// JPEG encoding through the TurboJPEG interface of libjpeg-turbo.
#include <memory>

#include <turbojpeg.h>

#include "image/codec.hpp"

namespace quorvex::image {

CodecResult<std::vector<uint8_t>> encode_jpeg(const RgbImage& img, int quality) {
  // A zero dimension is refused before the library is called.
  if (img.width == 0 || img.height == 0) return std::unexpected(std::string("empty image"));
  // The row stride, width × 3, is passed as an `int` and must fit in one.
  if (img.width > INT32_MAX / 3 || img.height > INT32_MAX) return std::unexpected(std::string("image too large"));
  // The handle is destroyed by `tjDestroy` on every return path.
  const std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // 4:2:0 chroma subsampling; the library allocates `out` and sets `size`.
  const int rc = tjCompress2(handle.get(), img.data.data(), int(img.width), int(img.width) * 3, int(img.height),
                             TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  // Owned right after the call, so `tjFree` releases the buffer on failure too.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
  if (rc != 0) return std::unexpected(std::string(tjGetErrorStr2(handle.get())));
  // Copies the bytes out; `owned` frees the library buffer afterwards.
  return std::vector<uint8_t>(out, out + size);
}

}  // namespace quorvex::image
