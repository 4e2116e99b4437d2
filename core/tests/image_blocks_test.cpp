// The block store of large working buffers: blocks kept only inside a scope,
// served again to a request of the same page count, bounded in bytes, all
// given back when the last scope closes; and the allocator and array on it.
#include "image/blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace quorvex;
using image::BlockScope;
using image::give_block;
using image::kept_blocks;
using image::take_block;

constexpr size_t kMiB = size_t(1) << 20;

TEST(ImageBlocks, KeptOnlyInsideAScopeAndAllGoneWhenTheLastCloses) {
  ASSERT_EQ(kept_blocks().blocks, 0u);
  {
    // No scope: a given-back block goes back to the system at once.
    void* p = take_block(2 * kMiB);
    ASSERT_NE(p, nullptr);
    give_block(p, 2 * kMiB);
    EXPECT_EQ(kept_blocks().blocks, 0u);
  }
  {
    BlockScope outer;
    void* p = take_block(2 * kMiB);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 2 * kMiB);
    {
      BlockScope inner;
      give_block(p, 2 * kMiB);
      EXPECT_EQ(kept_blocks().blocks, 1u);
      EXPECT_EQ(kept_blocks().bytes, 2 * kMiB);
    }
    // The outer scope still holds the store open.
    EXPECT_EQ(kept_blocks().blocks, 1u);
    // The same page count takes the kept block back, as it was left.
    void* q = take_block(2 * kMiB - 100);
    EXPECT_EQ(q, p);
    EXPECT_EQ(static_cast<unsigned char*>(q)[12345], 0x5a);
    EXPECT_EQ(kept_blocks().blocks, 0u);
    give_block(q, 2 * kMiB - 100);
    EXPECT_EQ(kept_blocks().blocks, 1u);
  }
  EXPECT_EQ(kept_blocks().blocks, 0u);
  EXPECT_EQ(kept_blocks().bytes, 0u);
}

TEST(ImageBlocks, OtherSizesRemapTheNearestKeptBlockAndSmallOnesAreNeverKept) {
  BlockScope scope;
  // With nothing kept, a fresh block: zeros.
  auto* a = static_cast<unsigned char*>(take_block(3 * kMiB));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[3 * kMiB - 1], 0);
  std::memset(a, 0x5a, 3 * kMiB);
  auto* far = static_cast<unsigned char*>(take_block(8 * kMiB));
  std::memset(far, 0x33, 8 * kMiB);
  auto* small_one = static_cast<unsigned char*>(take_block(kMiB));
  std::memset(small_one, 0x11, kMiB);
  give_block(a, 3 * kMiB);
  give_block(far, 8 * kMiB);
  give_block(small_one, kMiB);
  ASSERT_EQ(kept_blocks().blocks, 3u);
  // Another size takes the kept block nearest in size (3 MiB of 1, 3 and 8),
  // remapped: what it held, then zeros where it grew.
  auto* b = static_cast<unsigned char*>(take_block(3 * kMiB + 8192));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kept_blocks().blocks, 2u);
  EXPECT_EQ(kept_blocks().bytes, 9 * kMiB);
  EXPECT_EQ(b[0], 0x5a);
  EXPECT_EQ(b[3 * kMiB - 1], 0x5a);
  EXPECT_EQ(b[3 * kMiB], 0);
  EXPECT_EQ(b[3 * kMiB + 8191], 0);
  // Nearest of 1 and 8 MiB to 10 MiB: the 8 MiB block, grown.
  auto* c = static_cast<unsigned char*>(take_block(10 * kMiB));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[8 * kMiB - 1], 0x33);
  EXPECT_EQ(c[10 * kMiB - 1], 0);
  EXPECT_EQ(kept_blocks().blocks, 1u);
  // Smaller: the one kept block left (1 MiB), shrunk, keeps its first pages.
  auto* d = static_cast<unsigned char*>(take_block(kMiB / 2));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[kMiB / 2 - 1], 0x11);
  EXPECT_EQ(kept_blocks().blocks, 0u);
  give_block(b, 3 * kMiB + 8192);
  give_block(c, 10 * kMiB);
  // Under the kept size: goes back at once.
  give_block(d, kMiB / 2);
  EXPECT_EQ(kept_blocks().blocks, 2u);
  EXPECT_EQ(take_block(0), nullptr);
  give_block(nullptr, kMiB);
}

TEST(ImageBlocks, TheBoundDropsTheOldestFirst) {
  BlockScope scope;
  const size_t each = 4 * kMiB;
  const size_t fit = image::kKeptBlockBytes / each;
  std::vector<void*> blocks;
  for (size_t i = 0; i < fit + 3; ++i) {
    blocks.push_back(take_block(each));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* p : blocks) give_block(p, each);
  EXPECT_EQ(kept_blocks().blocks, fit);
  EXPECT_LE(kept_blocks().bytes, image::kKeptBlockBytes);
  // The latest given back is served first; the three oldest are gone.
  EXPECT_EQ(take_block(each), blocks.back());
  for (size_t i = 1; i < fit; ++i) EXPECT_EQ(take_block(each), blocks[blocks.size() - 1 - i]);
  EXPECT_EQ(kept_blocks().blocks, 0u);
  for (size_t i = 3; i < blocks.size(); ++i) give_block(blocks[i], each);
  // Larger than the bound: never kept.
  void* huge = take_block(image::kKeptBlockBytes + kMiB);
  ASSERT_NE(huge, nullptr);
  give_block(huge, image::kKeptBlockBytes + kMiB);
  EXPECT_LE(kept_blocks().bytes, image::kKeptBlockBytes);
}

TEST(ImageBlocks, VectorsAndArraysOnTheStore) {
  BlockScope scope;
  {
    std::vector<float, image::BlockAllocator<float>> big(kMiB);  // 4 MiB: a block
    EXPECT_EQ(big[kMiB - 1], 0.0f);
    big[7] = 3.0f;
    std::vector<float, image::BlockAllocator<float>> small(1000);  // from the heap
    EXPECT_EQ(small[999], 0.0f);
  }
  EXPECT_EQ(kept_blocks().blocks, 1u);
  {
    // The vector's value-initialisation zeroes a reused block.
    std::vector<float, image::BlockAllocator<float>> again(kMiB);
    EXPECT_EQ(kept_blocks().blocks, 0u);
    EXPECT_EQ(again[7], 0.0f);
  }
  image::BlockArray<double> a(kMiB / 2);  // 4 MiB: takes the kept block
  EXPECT_EQ(kept_blocks().blocks, 0u);
  ASSERT_TRUE(a);
  a[0] = 1.5;
  image::BlockArray<double> b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.size(), kMiB / 2);
  EXPECT_EQ(b[0], 1.5);
  b = image::BlockArray<double>(10);
  EXPECT_EQ(kept_blocks().blocks, 1u);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_FALSE(image::BlockArray<double>());
}

TEST(ImageBlocks, ManyThreadsTakeAndGiveBack) {
  BlockScope scope;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const size_t bytes = (1 + size_t((t + i) % 3)) * kMiB;
        auto* p = static_cast<unsigned char*>(take_block(bytes));
        ASSERT_NE(p, nullptr);
        // Each holder writes its own mark and finds it still there.
        std::memset(p, t, bytes);
        EXPECT_EQ(p[bytes - 1], t);
        give_block(p, bytes);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(kept_blocks().bytes, image::kKeptBlockBytes);
}

}  // namespace
