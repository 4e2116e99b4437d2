// The batch against hostile and huge inputs: codec refusals and their texts,
// memory estimates and the shared budget, outputs never written through
// links, stale temporaries, allocation failures, interrupts, and a bounded
// fuzz run over mutated PNG, JPEG, OpenEXR and Radiance files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <future>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "batch/batch.hpp"
#include "batch/budget.hpp"
#include "batch/files.hpp"
#include "batch/item.hpp"
#include "batch/native.hpp"
#include "dezu7/models.hpp"
#include "support/files.hpp"
#include "general/input.hpp"
#include "heap.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "media/mod.hpp"
#include "paths.hpp"
#include "threads.hpp"

namespace quorvex::batch {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string png(std::uint32_t w, std::uint32_t h) {
  image::RgbImage img(w, h);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return as_text(*image::encode_png(img));
}

std::string jpeg(int w, int h) {
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i * 7) % 251);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string exr(std::uint32_t w, std::uint32_t h) {
  std::vector<float> samples(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 17) / 8.0f;
  return as_text(*image::encode_exr(image::Image::from_rgb32f(w, h, std::move(samples))));
}

// A flat (uncompressed) Radiance file with the given FORMAT line.
std::string radiance(std::uint32_t w, std::uint32_t h, const std::string& format = "32-bit_rle_rgbe") {
  std::string out = "#?RADIANCE\nFORMAT=" + format + "\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
  for (std::uint32_t i = 0; i < w * h; ++i) out += std::string{char(100 + i % 50), char(90), char(80), char(129)};
  return out;
}

bool valid_utf8(const std::string& s) { return paths::lossy_utf8(s) == s; }

Result<native::Command> probed(const std::string& input, const std::string& thumbnail) {
  auto record = probe(input, thumbnail);
  if (!record) return fail(record.error());
  return native::Command{0, std::move(*record)};
}

// ---- codec refusals -------------------------------------------------------

TEST(BatchCodecRefusals, KindDecidesTheProbeStatusAndTextsAreValidUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"radiance xyze", radiance(2, 2, "32-bit_rle_xyze"), "unsupported"},
      {"radiance raw byte format", radiance(2, 2, "\xff\xfe"), "unsupported"},
      {"radiance truncated", radiance(4, 4).substr(0, 40), "corrupt"},
      {"gif", "GIF89a\x01\x00\x01\x00", "unsupported"},
      {"png bad crc", png(4, 4).replace(30, 1, "\x01"), "corrupt"},
      {"exr truncated", exr(4, 4).substr(0, 120), "corrupt"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path input = dir / "in.bin";
    write_text(input, c.bytes);
    auto record = probe(input, dir / "thumb.png");
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->find("status")->as_string(), c.status) << c.name;
    const std::string& error = record->find("error")->as_string();
    EXPECT_TRUE(valid_utf8(error)) << c.name << ": " << error;
    EXPECT_TRUE(json::parse(compact(*record))) << c.name;
  }
  // The raw byte is replaced, not dropped from the text.
  auto decoded = image::decode(span_of(radiance(2, 2, "\xff")), {});
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is_unsupported());
  EXPECT_EQ(std::string(decoded.error()), "unsupported Radiance HDR pixel format \xef\xbf\xbd");
}

TEST(BatchReceipts, TextsAreMadeValidBeforeWriting) {
  auto v = json::Value::object();
  v.insert("bad\xff", json::Value("x\xc3"));
  auto list = json::Value::array();
  list.push_back(json::Value("ok"));
  list.push_back(json::Value("\xe2\x82"));
  v.insert("list", std::move(list));
  const json::Value clean = valid_text(v);
  const std::string text = compact(clean);
  EXPECT_TRUE(json::parse(text)) << text;
  EXPECT_TRUE(valid_utf8(text));
  EXPECT_EQ(clean.find("list")->as_array()[0].as_string(), "ok");
}

// Sequences at the edges of strict UTF-8, as key and as value: what the
// parser refuses is repaired, what it accepts is kept byte for byte.
TEST(BatchReceipts, TextsAtTheEdgesOfUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"ascii", "plain text", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"encoded surrogate", "a\xed\xa0\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"above the range", "\xf4\x90\x80\x80", false},
      {"cut short", "end\xe2\x82", false},
      {"lone continuation", "\x80x", false},
  };
  for (const Case& c : cases) {
    auto v = json::Value::object();
    v.insert(c.text, json::Value(c.text));
    const json::Value clean = valid_text(v);
    const std::string text = compact(clean);
    EXPECT_TRUE(json::parse(text)) << c.name;
    ASSERT_EQ(clean.as_object().size(), 1u) << c.name;
    const json::Member& m = clean.as_object()[0];
    EXPECT_EQ(m.key == c.text, c.kept) << c.name;
    EXPECT_EQ(m.value.as_string() == c.text, c.kept) << c.name;
    EXPECT_EQ(m.key, m.value.as_string()) << c.name;
  }
}

// ---- memory -----------------------------------------------------------------

TEST(BatchMemory, EstimateComesFromTheHeaderOfEachFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t decoded;  // pixel bytes the header announces
    std::uint64_t pixels;
  };
  const Case cases[] = {
      {"png rgb8", png(20, 10), 20 * 10 * 3, 200},
      {"jpeg", jpeg(16, 8), 16 * 8 * 3, 128},
      {"exr float rgb", exr(6, 5), 0, 30},
      {"radiance", radiance(3, 2), 0, 6},
  };
  for (const Case& c : cases) {
    const auto seen = image::announced_size(span_of(c.bytes));
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->width * seen->height, c.pixels) << c.name;
    if (c.decoded != 0) { EXPECT_EQ(seen->bytes, c.decoded) << c.name; }
    EXPECT_GE(estimated_item_bytes(span_of(c.bytes)), seen->bytes + c.pixels) << c.name;
  }
  EXPECT_EQ(estimated_item_bytes(span_of(std::string("not an image"))), 0u);
  // A bomb is priced by what it inflates to, not by its encoded size.
  std::string bomb = png(4, 4);
  bomb[16] = 0, bomb[17] = 0, bomb[18] = 0x80, bomb[19] = 0;  // width 32768
  EXPECT_GE(estimated_item_bytes(span_of(bomb)), 32768u * 4 * 3);
}

TEST(BatchMemory, TheMediaOptionsCountInTheEstimate) {
  TempDir dir;
  const std::string big = png(4096, 4096);
  const auto options_file = [&](const char* name, const std::string& text) {
    write_text(dir / name, text);
    return (dir / name).string();
  };
  const std::string fine = options_file("fine.json", R"({"quality_tile_size": 4})");
  const std::string coarse = options_file("coarse.json", R"({"quality_tile_size": 4096})");
  const std::string broken = options_file("broken.json", R"({"quality_tile_size": "4"})");
  const auto extra = [&](std::vector<Section> sections, const char* name = "a.png") {
    return estimated_sections_bytes(sections, dir / name, span_of(big));
  };
  EXPECT_EQ(extra({Section{"inspect", {}}}), 0u);
  EXPECT_EQ(extra({Section{"analyze-media", {}}}), 0u);
  // A million tiles of 4 x 4 outweigh the decoded image many times over.
  EXPECT_GE(extra({Section{"analyze-media", {"--options", fine}}}), 1'048'576u * 1024);
  EXPECT_LT(extra({Section{"analyze-media", {"--options", coarse}}}), 256u << 20);
  EXPECT_GT(extra({Section{"analyze-media", {"--options", coarse}}}), 0u);
  EXPECT_GT(extra({Section{"analyze-media", {"--output-size", "16x9", "--output-size=32x32"}}}),
            extra({Section{"analyze-media", {"--output-size", "16x9"}}}));
  // Two sections ask twice; options that do not read fail their section before any analysis.
  EXPECT_EQ(extra({Section{"analyze-media", {"--options", fine}}, Section{"analyze-media", {"--options", fine}}}),
            2 * extra({Section{"analyze-media", {"--options", fine}}}));
  EXPECT_EQ(extra({Section{"analyze-media", {"--options", broken}}}), 0u);
  // A video's keyframes are each analysed with the same options.
  EXPECT_GT(extra({Section{"analyze-media", {"--options", fine}}}, "clip.mp4"), 64u * (640u * 640u / 16u) * 1024u);
}

TEST(BatchMemory, ItemsWhoseOptionsCannotShareTheBudgetRunOneAtATime) {
  TempDir dir;
  std::vector<Input> inputs;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    write_text(dir / "in" / name, png(64, 64));
    inputs.push_back(Input{dir / "in" / name, std::nullopt, false, std::nullopt});
  }
  write_text(dir / "fine.json", R"({"quality_tile_size": 4})");
  std::atomic<int> running{0}, most{0};
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    if (a[0] == "batch-probe") return probed(a[1], a[2]);
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"analyze-media", {"--options", (dir / "fine.json").string()}}};
  options.concurrency = 2;
  // Room for two of these images, but not for two sets of their 256 tiles.
  const std::uint64_t image = estimated_item_bytes(span_of(png(64, 64)));
  const std::uint64_t tiles = estimated_sections_bytes(options.sections, dir / "in" / "a.png", span_of(png(64, 64)));
  ASSERT_GT(tiles, image);
  RunControl control;
  control.memory_budget = 2 * image + tiles;
  auto r = run_with_worker(worker, inputs, options, dir / "out", control);
  ASSERT_TRUE(r) << r.error().to_string();
  for (const json::Value& receipt : *r) EXPECT_EQ(receipt.find("status")->as_string(), "ok");
  EXPECT_EQ(most.load(), 1);

  // Without the tiles both workers run side by side.
  options.sections = {Section{"analyze-media", {}}};
  most = 0;
  ASSERT_TRUE(run_with_worker(worker, inputs, options, dir / "out2", control));
  EXPECT_EQ(most.load(), 2);
}

TEST(BatchMemory, SharesWaitForTheBudgetAndNeverExceedIt) {
  MemoryBudget budget(100);
  {
    auto whole = budget.take(1000);  // above the budget: takes it all, runs alone
    EXPECT_EQ(whole.bytes(), 100u);
    EXPECT_EQ(budget.in_use(), 100u);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  std::atomic<int> order{0};
  int second_at = -1;
  std::optional<MemoryBudget::Share> first(budget.take(70));
  std::thread waiter([&] {
    auto second = budget.take(60);
    second_at = order.fetch_add(1);
    EXPECT_LE(budget.in_use(), 100u);
  });
  const int released_at = order.fetch_add(1);
  first.reset();
  waiter.join();
  EXPECT_LT(released_at, second_at);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_GE(MemoryBudget::total_for(16, MemoryRoom::now()), 1u);
}

// Waits until `n` callers wait in the budget (each has reached its wait),
// or until `ended` is set.
void await_waiting(const MemoryBudget& budget, std::size_t n, const std::atomic<bool>* ended = nullptr) {
  while (budget.waiting() != n && !(ended != nullptr && ended->load())) std::this_thread::yield();
}

TEST(BatchMemory, TheBudgetIsWhatIsLeftLessWhatTheRunsThreadsNeed) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const MemoryRoom space{16 * kGiB, std::nullopt}, physical{std::nullopt, 16 * kGiB};
  // Each worker takes its stack; under an address-space limit also the heap
  // glibc reserves for it (another allocator, such as a sanitizer's, has none).
  const std::uint64_t heap = heap::glibc_allocator() ? std::uint64_t{64} << 20 : 0;
  EXPECT_EQ(MemoryBudget::total_for(1, space) - MemoryBudget::total_for(2, space), threads::kThreadStack + heap);
  EXPECT_EQ(MemoryBudget::total_for(1, physical) - MemoryBudget::total_for(2, physical), threads::kThreadStack);
  // Of the physical memory available, half; the smaller figure holds.
  EXPECT_EQ(MemoryBudget::total_for(0, MemoryRoom{std::nullopt, 32 * kGiB}),
            MemoryBudget::total_for(0, physical) + 8 * kGiB);
  EXPECT_LE(MemoryBudget::total_for(16, space), 16 * kGiB - 16 * threads::kThreadStack - threads::kReserve - heap);
  EXPECT_EQ(MemoryBudget::total_for(4, MemoryRoom{kGiB, 16 * kGiB}), MemoryBudget::total_for(4, MemoryRoom{kGiB, {}}));
  // Nothing left is a budget of one byte: every item runs alone.
  EXPECT_EQ(MemoryBudget::total_for(16, MemoryRoom{std::uint64_t{200} << 20, std::nullopt}), 1u);
  EXPECT_GE(MemoryBudget::total_for(16, MemoryRoom{}), 1u);
  // What the process itself reports.
  const MemoryRoom now = MemoryRoom::now();
  EXPECT_TRUE(now.physical && *now.physical > 0);
}

TEST(BatchMemory, AnItemThatDoesNotFitWaitsForOthersDownToOneAtATime) {
  // A room that leaves 100 bytes once two workers are counted.
  const std::uint64_t overhead = (std::uint64_t{1} << 40) - MemoryBudget::total_for(2, MemoryRoom{std::uint64_t{1} << 40, {}});
  MemoryBudget budget(MemoryBudget::total_for(2, MemoryRoom{overhead + 100, {}}));
  ASSERT_EQ(budget.total(), 100u);

  // Two shares that do not fit together: the second waits for the first.
  std::optional<MemoryBudget::Share> first(budget.take(60));
  EXPECT_TRUE(first->alone());
  std::atomic<int> order{0};
  int second_at = -1;
  bool second_alone = true;
  std::thread second([&] {
    auto share = budget.take(60);
    second_at = order.fetch_add(1);
    second_alone = share.alone();
    EXPECT_EQ(budget.in_use(), 60u);
  });
  await_waiting(budget, 1);
  EXPECT_FALSE(first->alone());  // another item entered beside it
  const int released_at = order.fetch_add(1);
  first.reset();
  second.join();
  EXPECT_LT(released_at, second_at);
  EXPECT_FALSE(second_alone);

  // One larger than the whole budget waits until no other share is held and
  // then runs alone; no item enters while it waits or runs.
  std::optional<MemoryBudget::Share> small(budget.take(10));
  std::optional<MemoryBudget::Share> big;
  std::thread large([&] { big.emplace(budget.take(1000)); });
  await_waiting(budget, 1);
  std::atomic<bool> entered{false};
  std::thread later([&] {
    auto share = budget.enter();
    entered = true;
  });
  await_waiting(budget, 2);
  small.reset();
  large.join();
  EXPECT_TRUE(big->alone());
  EXPECT_EQ(big->bytes(), 100u);
  EXPECT_EQ(budget.in_use(), 100u);
  await_waiting(budget, 1);  // the later item still waits
  EXPECT_FALSE(entered.load());
  big.reset();
  later.join();
  EXPECT_TRUE(entered.load());

  // An item taken alone waits for every held share, even one of no bytes.
  std::optional<MemoryBudget::Share> idle(budget.enter());
  std::optional<MemoryBudget::Share> solo;
  std::thread rerun([&] { solo.emplace(std::move(*budget.take_alone())); });
  await_waiting(budget, 1);
  idle.reset();
  rerun.join();
  EXPECT_TRUE(solo->alone());
  EXPECT_EQ(budget.in_use(), 100u);
  solo.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Allocation failures of an item, each as the item meets it on its first
// run: the probe's own, a comparison's recorded in its result, a section's.
struct Shortage {
  const char* name;
  std::function<Result<native::Command>(const std::vector<std::string>&)> first;
};

std::vector<Shortage> shortages() {
  return {
      {"probe", [](const std::vector<std::string>&) -> Result<native::Command> { throw std::bad_alloc(); }},
      {"comparison",
       [](const std::vector<std::string>& a) -> Result<native::Command> {
         if (a[0] == "batch-probe") return probed(a[1], a[2]);
         // As the comparison's own guard does when it turns the failure into a value.
         heap::note_allocation_failure();
         auto entry = json::Value::object();
         entry.insert("error", json::Value("FLIP comparison failed: out of memory"));
         entry.insert("status", json::Value("error"));
         auto entries = json::Value::array();
         entries.push_back(std::move(entry));
         auto result = json::Value::object();
         result.insert("entries", std::move(entries));
         return native::Command{0, std::move(result)};
       }},
      {"section",
       [](const std::vector<std::string>& a) -> Result<native::Command> {
         if (a[0] == "batch-probe") return probed(a[1], a[2]);
         throw std::bad_alloc();
       }},
  };
}

// One input of 64 x 48 pixels, the output folders of its run and a budget.
struct OneItem {
  TempDir dir;
  Input input{dir / "in" / "a.png", std::nullopt, false, std::nullopt};
  File rows = folder(dir / "out" / "rows");
  File attempts = folder(dir / "out" / "attempts");
  MemoryBudget budget{std::uint64_t{1} << 30};

  OneItem() { write_text(input.path, png(64, 48)); }
  ItemContext context() { return ItemContext{rows, attempts, budget, {}}; }

  static File folder(const fs::path& path) {
    fs::create_directories(path);
    auto opened = open_dir(path);
    if (!opened) std::abort();
    return std::move(*opened);
  }
};

TEST(BatchMemory, AnItemShortOfMemoryBesideOthersRunsAgainAloneAndStoresNoFailure) {
  for (const Shortage& shortage : shortages()) {
    SCOPED_TRACE(shortage.name);
    OneItem one;
    const Input& input = one.input;
    const TempDir& dir = one.dir;
    MemoryBudget& budget = one.budget;

    std::vector<std::string> calls;  // the item's thread alone calls
    std::promise<void> first_run;
    const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
      calls.push_back(a[0]);
      const bool first = std::count(calls.begin(), calls.end(), "batch-probe") == 1;
      if (calls.size() == 1) first_run.set_value();
      if (a[0] == "inspect-image") {
        // The section's folder: a second run finds it made anew.
        const auto out = std::find(a.begin(), a.end(), "--out");
        EXPECT_FALSE(fs::exists(*(out + 1)));
        fs::create_directories(*(out + 1));
        write_text(fs::path(*(out + 1)) / "partial.txt", "x");
      }
      if (first) return shortage.first(a);
      if (a[0] == "batch-probe") return probed(a[1], a[2]);
      return native::Command{0, json::Value::object()};
    });
    Options options;
    options.sections = {Section{"inspect", {}}};

    // Another item holds a share while this one runs first.
    std::optional<MemoryBudget::Share> other(budget.take(1));
    Result<json::Value> receipt = fail(Error::message("not run"));
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      receipt = item(worker, input, options, dir / "out", false, 0, one.context());
      ended = true;
    });
    first_run.get_future().wait();
    await_waiting(budget, 1, &ended);  // the item waits to run alone
    other.reset();
    runner.join();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->find("status")->as_string(), "ok") << compact(*receipt);
    // The probe ran twice; the section as often as the probe reached it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "batch-probe"), 2);
    // Only the second run's receipt is stored, in the one attempt folder.
    const std::string id = receipt->find("id")->as_string();
    const std::string stored = read_text(dir / "out" / "rows" / (id + ".json"));
    EXPECT_EQ(stored.find("out of memory"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out" / "attempts"), fs::directory_iterator()), 1);
    // A later run reuses it.
    auto again = item(worker, input, options, dir / "out", false, 0, one.context());
    ASSERT_TRUE(again);
    EXPECT_EQ(compact(*again), compact(*receipt));
  }
}

TEST(BatchMemory, AnItemShortOfMemoryAloneGetsTheOutOfMemoryReceipt) {
  for (const Shortage& shortage : shortages()) {
    SCOPED_TRACE(shortage.name);
    OneItem one;
    int probes = 0;
    const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
      probes += a[0] == "batch-probe";
      return shortage.first(a);
    });
    Options options;
    options.sections = {Section{"inspect", {}}};
    // Alone from its start: the failure is the item's own, recorded at once.
    auto receipt = item(worker, one.input, options, one.dir / "out", false, 0, one.context());
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(receipt->find("status")->as_string(), "partial");
    EXPECT_NE(compact(*receipt).find("out of memory"), std::string::npos);
  }
}

TEST(BatchMemory, AllocationFailureFailsOnlyItsItem) {
  TempDir dir;
  std::vector<Input> inputs;
  const std::string bomb = png(5, 5);
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    write_text(dir / "in" / name, std::string(name) == "b.png" ? bomb : png(4, 4));
    inputs.push_back(Input{dir / "in" / name, std::nullopt, false, std::nullopt});
  }
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    if (a[0] == "batch-probe") {
      if (read_text(a[1]) == bomb) throw std::bad_alloc();
      return probed(a[1], a[2]);
    }
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  options.concurrency = 2;
  auto r = run_with_worker(worker, inputs, options, dir / "out");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  for (const json::Value& receipt : *r) {
    const bool is_bomb = receipt.find("path")->as_string().ends_with("b.png");
    EXPECT_EQ(receipt.find("status")->as_string(), is_bomb ? "partial" : "ok");
    if (is_bomb) {
      EXPECT_EQ(receipt.find("probe")->find("error")->as_string(), "out of memory");
    }
  }
  EXPECT_TRUE(fs::exists(dir / "out" / "rows.jsonl"));
}

// ---- outputs and temporaries ---------------------------------------------------

TEST(BatchOutputs, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  TempDir dir;
  fs::create_directories(dir / "attempt");
  write_text(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "attempt" / "input.png");
  auto attempt = open_dir(dir / "attempt");
  ASSERT_TRUE(attempt);
  auto s = create_file_at(*attempt, "input.png", "evil");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "batch IO: refusing output symlink");
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  EXPECT_TRUE(create_file_at(*attempt, "reference.png", "ok"));
  EXPECT_FALSE(create_file_at(*attempt, "reference.png", "again"));  // never replaced
  EXPECT_EQ(read_text(dir / "attempt" / "reference.png"), "ok");

  // The thumbnail is created the same way.
  fs::create_symlink(dir / "victim", dir / "attempt" / "thumbnail.png");
  write_text(dir / "img.png", png(4, 4));
  auto p = probe(dir / "img.png", dir / "attempt" / "thumbnail.png");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "invalid configuration: refusing output symlink");
  EXPECT_EQ(read_text(dir / "victim"), "keep");
  // A directory that became a link is not opened as the attempt directory.
  EXPECT_FALSE(open_dir(dir / "attempt" / "thumbnail.png"));
}

TEST(BatchOutputs, StaleTemporariesOfAKilledRunAreRemovedOnResume) {
  TempDir dir;
  write_text(dir / "in" / "a.png", png(4, 4));
  const std::vector<Input> inputs{Input{dir / "in" / "a.png", std::nullopt, false, std::nullopt}};
  const Worker worker(json::Value::object(), [](const std::vector<std::string>& a) -> Result<native::Command> {
    if (a[0] == "batch-probe") return probed(a[1], a[2]);
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  ASSERT_TRUE(run_with_worker(worker, inputs, options, dir / "out"));
  write_text(dir / "out" / "rows" / ".tmpAb3dE9", "{\"half");
  write_text(dir / "out" / ".tmpZZ00zz", "half");
  write_text(dir / "out" / "rows" / ".tmpnotours", "keep");
  ASSERT_TRUE(run_with_worker(worker, inputs, options, dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "out" / "rows" / ".tmpAb3dE9"));
  EXPECT_FALSE(fs::exists(dir / "out" / ".tmpZZ00zz"));
  EXPECT_TRUE(fs::exists(dir / "out" / "rows" / ".tmpnotours"));
}

// ---- interrupts -------------------------------------------------------------------

TEST(BatchInterrupt, StopsStartingItemsAndLeavesTheRunResumable) {
  TempDir dir;
  std::vector<Input> inputs;
  for (int i = 0; i < 6; ++i) {
    const fs::path p = dir / "in" / ("f" + std::to_string(i) + ".png");
    write_text(p, png(4, 4 + i));
    inputs.push_back(Input{p, std::nullopt, false, std::nullopt});
  }
  std::atomic<bool> asked{false};
  const Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    // The first item holds its worker until the driver has asked about an interrupt.
    while (!asked.load()) std::this_thread::yield();
    if (a[0] == "batch-probe") return probed(a[1], a[2]);
    return native::Command{0, json::Value::object()};
  });
  Options options;
  options.sections = {Section{"inspect", {}}};
  options.concurrency = 1;
  RunControl control;
  control.interrupted = [&] {
    asked.store(true);
    return true;
  };
  auto stopped = run_with_worker(worker, inputs, options, dir / "out", control);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "batch interrupted");
  std::size_t written = 0;
  for (const auto& e : fs::directory_iterator(dir / "out" / "rows")) written += e.path().extension() == ".json";
  EXPECT_EQ(written, 1u);
  EXPECT_FALSE(fs::exists(dir / "out" / "rows.jsonl"));

  auto resumed = run_with_worker(worker, inputs, options, dir / "out");
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->size(), 6u);
}

// ---- bounded reads and digests ---------------------------------------------------------

TEST(BoundedReads, PipesAreRefusedAndTheLargestLimitReadsTheFile) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(dir / "file", "content");

  auto whole = dezu7::models::read_bounded(dir / "file", UINT64_MAX);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "content");
  auto piped = dezu7::models::read_bounded(fifo, 1024);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().to_string(), "vision IO: not a regular file");
  auto digest = general::input::sha256(fifo, 1024);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().to_string(), "invalid configuration: input must be a regular file");
  auto hashed = executable_hash(fifo);
  EXPECT_FALSE(hashed);
}

// ---- fuzz -----------------------------------------------------------------------------

// Seeded mutations of valid files of every format, run through the batch
// with the probe and the compare section: nothing crashes, every receipt
// reads back and the index is written.
TEST(BatchFuzz, MutatedCodecInputsEndInReadableReceipts) {
  TempDir dir;
  const std::string seeds[] = {png(12, 9), jpeg(16, 8), exr(7, 5), radiance(9, 4)};
  const char* extensions[] = {"png", "jpg", "exr", "hdr"};
  std::mt19937 rng(20260214);
  std::vector<Input> inputs;
  constexpr int kMutations = 240;
  for (int i = 0; i < kMutations; ++i) {
    const std::size_t kind = static_cast<std::size_t>(i) % 4;
    std::string bytes = seeds[kind];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 5) {
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
        case 1: bytes[at] = static_cast<char>(rng()); break;
        case 2: bytes.resize(std::max<std::size_t>(at, 1)); break;
        case 3: bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        default: bytes[at] = static_cast<char>(0xff); break;  // lengths and counts at their extreme
      }
    }
    const fs::path in = dir / "in" / (std::to_string(i) + "." + extensions[kind]);
    const fs::path ref = dir / "ref" / (std::to_string(i) + "." + extensions[kind]);
    write_text(in, bytes);
    write_text(ref, seeds[kind]);
    inputs.push_back(Input{in, ref, false, std::nullopt});
  }
  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, dir / "models", false);
  ASSERT_TRUE(analyzer);
  const Worker worker(json::Value::object(), *analyzer);
  Options options;
  options.sections = {Section{"compare", {}}};
  options.concurrency = 4;
  auto r = run_with_worker(worker, inputs, options, dir / "out");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), inputs.size());
  for (const auto& e : fs::directory_iterator(dir / "out" / "rows")) {
    if (e.path().extension() != ".json") continue;
    EXPECT_TRUE(json::parse(read_text(e.path()))) << e.path();
  }
  EXPECT_TRUE(fs::exists(dir / "out" / "rows.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "out" / "index.html"));
}

}  // namespace
}  // namespace quorvex::batch
