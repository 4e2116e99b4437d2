// SHA-256 resumed from a chaining value taken elsewhere.
#include "localized.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/sha256_lanes.hpp"

namespace quorvex::localized {
namespace {

namespace lanes = general::sha256_lanes;

std::vector<std::uint8_t> message(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>((i * 131 + (i >> 7)) & 0xff);
  return m;
}

// The first whole blocks through the lanes' block function, the rest (fed in
// uneven pieces) resumed: the digest of the whole message.
TEST(ResumedSha256, GoesOnFromTheLanesChainingValue) {
  for (std::size_t n : {0, 1, 63, 64, 65, 200, 4096, 70000}) {
    const std::vector<std::uint8_t> m = message(n);
    for (std::size_t blocks : {std::size_t(0), std::size_t(1), n / 64}) {
      if (blocks * 64 > n) continue;
      SCOPED_TRACE(testing::Message() << n << " bytes, " << blocks << " blocks first");
      std::vector<lanes::State> state(1);
      const std::uint8_t* data[] = {m.data()};
      const std::size_t counts[] = {blocks};
      lanes::compress(state, data, counts);
      ResumedSha256 rest(state[0].h, blocks * 64);
      for (std::size_t at = blocks * 64, piece = 1; at < n; at += piece, piece = piece * 3 + 1)
        rest.update(std::span<const std::uint8_t>(m).subspan(at, std::min(piece, n - at)));
      EXPECT_EQ(hex_text(rest.finish()), digest(std::span<const std::uint8_t>(m)));
    }
  }
}

// Lengths past 2^32 bits carry into the length's high word.
TEST(ResumedSha256, LongMessagesKeepTheirLength) {
  const lanes::State state{{0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u, 0x0f1e2d3cu, 0x4b5a6978u,
                            0x8796a5b4u, 0xc3d2e1f0u}};
  const std::vector<std::uint8_t> tail = message(100);
  for (std::uint64_t hashed : {std::uint64_t(1) << 29, (std::uint64_t(1) << 40) + 64 * 3, std::uint64_t(1) << 60}) {
    SCOPED_TRACE(hashed);
    ResumedSha256 rest(state.h, hashed);
    rest.update(tail);
    // The lanes' finish takes less than a block: the tail's first block goes through compress.
    std::vector<lanes::State> s{state};
    const std::uint8_t* data[] = {tail.data()};
    const std::size_t counts[] = {1};
    lanes::compress(s, data, counts);
    EXPECT_EQ(rest.finish(), lanes::finish(s[0], std::span<const std::uint8_t>(tail).subspan(64), hashed + tail.size()));
  }
}

}  // namespace
}  // namespace quorvex::localized
