#pragma once
// An OpenEXR output stream that keeps the encoded file in memory, so that an
// EXR is written like every other output (one owned write of finished bytes).
// Private to the .cpp files that encode EXR: it pulls in the OpenEXR headers.
#include <ImfIO.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvex::image {

class MemoryOStream : public Imf::OStream {
 public:
  MemoryOStream() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    if (pos_ + uint64_t(n) > out.size()) out.resize(pos_ + uint64_t(n));
    std::memcpy(out.data() + pos_, c, size_t(n));
    pos_ += uint64_t(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  std::vector<uint8_t> out;

 private:
  uint64_t pos_ = 0;
};

}  // namespace quorvex::image
