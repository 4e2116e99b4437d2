// Batch runner: options and their limits, flags, the failure scan, the file
// operations, the section worker and the item rules under a scripted runner.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "batch/kept.hpp"
#include "batch/native.hpp"
#include "support/files.hpp"
#include "image/codec.hpp"
#include "json.hpp"
#include "localized.hpp"
#include "media/mod.hpp"

namespace quorvex::batch {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Every configuration refusal begins with this prefix, so expected errors below are written as
// this prefix followed by the specific text.
const std::string kInvalid = "invalid configuration: ";
const std::string kLimits = "batch limits: 1\u201316 workers/sections, timeout 1\u2013300000 ms";
const std::string kArgs = "batch section cannot select output, dispatch providers or download";

// On bad JSON the failure is recorded with the text, and a default Value is returned so the
// remaining cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// ---------------------------------------------------------------------------
// Options

TEST(BatchOptions, ReadsEveryKeyAndDefaultsArgs) {
  // Object form, with keys in any order. The first section gives no args and must get an empty
  // list.
  auto o = Options::deserialize(R"({"timeout_ms": 5, "sections": [{"command": "inspect"},
      {"command": "compare", "args": ["--ppd", "40"]}], "concurrency": 3})");
  ASSERT_TRUE(o.has_value()) << o.error();
  ASSERT_EQ(o->sections.size(), 2u);
  EXPECT_TRUE(o->sections[0].args.empty());
  EXPECT_EQ(o->sections[1].args, (std::vector<std::string>{"--ppd", "40"}));
  EXPECT_EQ(o->concurrency, 3u);
  EXPECT_EQ(o->timeout_ms, 5u);
  // The array form gives the fields in declaration order.
  auto a = Options::deserialize(R"([[["inspect"]], 1, 10])");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->sections[0].command, "inspect");
}

TEST(BatchOptions, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* starts;
  } cases[] = {
      {R"({"sections": [], "concurrency": 1})", "missing field `timeout_ms`"},
      {R"({"sections": [], "concurrency": 1, "timeout_ms": 1, "x": 1})", "unknown field `x`, expected one of"},
      {R"({"sections": [], "concurrency": 1, "concurrency": 2, "timeout_ms": 1})", "duplicate field `concurrency`"},
      {R"({"sections": [{"command": "inspect", "extra": 1}], "concurrency": 1, "timeout_ms": 1})",
       "unknown field `extra`"},
      {R"({"sections": [], "concurrency": -1, "timeout_ms": 1})", "invalid value: integer `-1`"},
      {R"({"sections": [], "concurrency": 1, "timeout_ms": 1} x)", "trailing characters"},
      {"not json", "expected"},
  };
  // Each refusal is checked by its prefix, because the rest of the message carries the position of
  // the problem.
  for (const auto& c : cases) {
    auto o = Options::deserialize(c.text);
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_TRUE(o.error().starts_with(c.starts)) << c.text << " -> " << o.error();
    // Every reader error must carry a position, so the text " at line " is required in all of
    // them.
    EXPECT_NE(o.error().find(" at line "), std::string::npos) << o.error();
  }
  // Limits are not part of reading.
  EXPECT_TRUE(Options::deserialize(R"({"sections": [], "concurrency": 0, "timeout_ms": 0})").has_value());
}

TEST(BatchOptions, DefaultAndWrittenForm) {
  const Options d = Options::default_options();
  ASSERT_EQ(d.sections.size(), 1u);
  EXPECT_EQ(d.sections[0].command, "analyze-media");
  EXPECT_EQ(d.concurrency, 2u);
  EXPECT_EQ(d.timeout_ms, 30000u);
  // The written form orders keys alphabetically and writes args even when the list is empty.
  EXPECT_EQ(compact(d.to_json()),
            R"({"concurrency":2,"sections":[{"args":[],"command":"analyze-media"}],"timeout_ms":30000})");
}

// Builds options directly, with two workers and 30000 ms unless the caller gives other values, so
// validation can be tested without the reader.
Options with(std::vector<Section> sections, std::size_t concurrency = 2, std::uint64_t timeout = 30000) {
  Options o;
  o.sections = std::move(sections);
  o.concurrency = concurrency;
  o.timeout_ms = timeout;
  return o;
}

TEST(BatchOptions, ValidationTable) {
  // 8192 bytes is the longest argument accepted, and 128 of them are accepted; one more byte or a
  // 129th argument is refused.
  const std::string long_arg(8192, 'a');
  std::vector<std::string> many(128, long_arg);
  std::vector<std::string> too_many(129, "x");
  std::vector<Section> sixteen;
  // Seventeen sections, all "inspect". They are refused with the limits message rather than as
  // repeated sections, so the count is checked before repetition.
  for (int i = 0; i < 17; ++i) sixteen.push_back({"inspect", {}});
  struct Case {
    Options options;
    std::string error;  // empty: valid
  } cases[] = {
      {with({{"inspect", {}}}, 16, 300000), ""},
      {with({{"inspect", {}}}, 1, 1), ""},
      {with({{"inspect", {}}}, 0), kLimits},
      {with({{"inspect", {}}}, 17), kLimits},
      {with({{"inspect", {}}}, 2, 0), kLimits},
      {with({{"inspect", {}}}, 2, 300001), kLimits},
      {with({}), kLimits},
      {with(sixteen), kLimits},
      {with({{"compare", {}}, {"compare", {}}}), "unsupported or repeated batch section"},
      {with({{"Compare", {}}}), "unsupported or repeated batch section"},
      {with({{"inspect-image", {}}}), "unsupported or repeated batch section"},
      {with({{"text-legibility", {}}}), "unsupported or repeated batch section"},
      {with({{"tofu", {}}, {"text-quality", {}}, {"mask-metrics", {}}, {"watermark", {}}, {"analyze-media", {}},
             {"inspect", {}}, {"compare", {}}}),
       ""},
      {with({{"inspect", many}}), ""},
      {with({{"inspect", too_many}}), kArgs},
      {with({{"inspect", {long_arg + "a"}}}), kArgs},
      {with({{"inspect", {"--output", "--outdir", "-o", "--ru"}}}), ""},
  };
  // An empty expected error means validation must succeed. Otherwise the whole message must match
  // exactly, prefix included.
  for (const auto& c : cases) {
    auto s = validate(c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().to_string();
    } else {
      ASSERT_FALSE(s.has_value()) << c.error;
      EXPECT_EQ(s.error().to_string(), kInvalid + c.error);
    }
  }
  // Reserved flags are refused in their plain and name=value forms, and "--" too, even after an
  // ordinary argument. Near names such as "--output", "--outdir", "-o" and "--ru" pass, as the
  // last table case shows, so the match is exact and not by prefix.
  for (const char* arg : {"--out=x", "--json", "--jsonl", "--run", "--runs", "--run-id", "--allow-download=1",
                          "--description-file", "--", "--out"}) {
    auto s = validate(with({{"inspect", {"ok", arg}}}));
    ASSERT_FALSE(s.has_value()) << arg;
    EXPECT_EQ(s.error().to_string(), kInvalid + kArgs) << arg;
  }
}

// ---------------------------------------------------------------------------
// Flags

using native::Flags;

// skip = 1 passes over the command name in args[0]. Unless a list is given, the only flag that
// takes no value is "--allow-empty".
Result<Flags> flags(std::vector<std::string> args, std::size_t skip = 1,
                    std::vector<std::string_view> switches = {"--allow-empty"}) {
  return Flags::parse(args, skip, switches);
}

TEST(BatchFlags, SyntaxRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"cmd", "-x"}, "batch flags must use --name value or --name=value"},
      {{"cmd", "--"}, "-- needs a value"},
      {{"cmd", "plain"}, "batch flags must use --name value or --name=value"},
      {{"cmd", "--allow-empty=1"}, "boolean flag --allow-empty takes no value"},
      {{"cmd", "--allow-empty="}, "boolean flag --allow-empty takes no value"},
      {{"cmd", "--threshold"}, "--threshold needs a value"},
      {{"cmd", "--threshold", "--out", "dir", "--json"}, "batch flags must use --name value or --name=value"},
  };
  // Single-dash flags, bare words, a value given to a switch (even an empty one) and a flag with
  // nothing after it are all refused. In the last case "--threshold" takes "--out" as its value,
  // which leaves "dir" as a bare word.
  for (const auto& c : cases) {
    auto f = flags(c.args);
    ASSERT_FALSE(f.has_value()) << c.error;
    EXPECT_EQ(f.error().to_string(), kInvalid + c.error);
  }
}

TEST(BatchFlags, ValuesSwitchesAndLeftovers) {
  // "--json" appears twice here, yet parsing succeeds; a repeat is reported only when a single
  // value is asked for, as "--c" shows below.
  auto f = flags({"cmd", "--json", "--a=1", "--b", "--x", "--allow-empty", "--json", "--c", "2", "--c=3"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f->one("--a"), std::optional<std::string>("1"));
  EXPECT_EQ(*f->one("--b"), std::optional<std::string>("--x"));  // the next argument, whatever it holds
  // A switch that is present reads as the string "true", and an absent flag reads as an empty
  // optional, not as an error.
  EXPECT_EQ(*f->one("--allow-empty"), std::optional<std::string>("true"));
  EXPECT_EQ(*f->one("--missing"), std::optional<std::string>());
  // "--c" is given once as "--c 2" and once as "--c=3", and asking for one value of it is refused.
  auto repeated = f->one("--c");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().to_string(), kInvalid + "repeated batch flag --c");
  EXPECT_TRUE(f->finish().has_value());  // taken flags are gone, even a refused one

  auto g = flags({"cmd", "--zeta", "1", "--beta", "2", "--json=1"});
  ASSERT_TRUE(g.has_value());
  // The leftovers are --zeta, --beta and --json=1, yet the error names --beta, which is first
  // alphabetically though later in the arguments. "--json" is not reported here, nor after the
  // first parse, where two of them remained.
  auto done = g->finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), kInvalid + "batch flag --beta is unavailable in-process (no CLI fallback)");
  auto all = flags({"cmd", "--class", "a=1", "--class=b=2"});
  // all() gathers every occurrence in argument order, whichever of the two forms each uses.
  EXPECT_EQ(all->all("--class"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(BatchFlags, Numbers) {
  struct Case {
    const char* text;
    bool ok;
    float value;
  } cases[] = {{"40", true, 40.f}, {"1.5e1", true, 15.f}, {"+2", true, 2.f}, {"-0.25", true, -0.25f},
               {"inf", true, INFINITY}, {"-Infinity", true, -INFINITY}, {".5", true, 0.5f}, {"1e40", true, INFINITY},
               {"x", false, 0}, {"", false, 0}, {"1.0x", false, 0}, {" 1", false, 0}, {"0x10", false, 0}};
  for (const auto& c : cases) {
    auto f = flags({"cmd", std::string("--ppd=") + c.text});
    auto n = f->number("--ppd", 67.f);
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    // The value is compared only when success was expected and happened, so a wrong outcome fails
    // once without dereferencing an error.
    if (c.ok && n) {
      EXPECT_EQ(*n, c.value) << c.text;
    }
    if (!c.ok && !n) {
      EXPECT_EQ(n.error().to_string(), kInvalid + "invalid --ppd");
    }
  }
  // "nan" is accepted; it is checked with isnan because NaN never equals itself.
  auto nan = flags({"cmd", "--ppd", "nan"})->number("--ppd", 1.f);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // An absent flag gives the default the caller passed, here 67.
  EXPECT_EQ(*flags({"cmd"})->number("--ppd", 67.f), 67.f);
  EXPECT_EQ(*flags({"cmd", "--b=2.5"})->number64("--b", 2.0), 2.5);
}

// ---------------------------------------------------------------------------
// Failure scan and escaping

TEST(BatchScan, HasFailure) {
  struct Case {
    const char* json;
    bool failure;
  } cases[] = {
      {R"({"a": [{"state": "unknown"}]})", true},
      {R"({"status": "fail"})", false},
      {R"({"a": "error"})", false},
      {R"({"status": "skipped", "state": "timed-out"})", false},
      {R"([1, {"x": {"status": "partial"}}])", true},
      {R"({"status": "Error"})", false},
      {R"({"state": "unmeasurable"})", true},
      {R"({"status": 3})", false},
      {R"("error")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_failure(parse(c.json)), c.failure) << c.json;
}

TEST(BatchFiles, Escaping) {
  // Each of & < > " ' becomes its entity.
  EXPECT_EQ(escaped("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  // Existing entities are not recognised: their & is escaped again.
  EXPECT_EQ(escaped("&amp;"), "&amp;amp;");
}

TEST(BatchFiles, ReadBoundsAndKinds) {
  TempDir dir;
  const fs::path exact = dir / "exact.bin";
  {
    // One file of exactly kByteLimit bytes and one a single byte longer pin the bound from both
    // sides.
    std::string big(kByteLimit, 'x');
    write_text(exact, big);
    write_text(dir / "over.bin", big + "y");
  }
  auto ok = read(exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), kByteLimit);
  auto over = read(dir / "over.bin");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), kInvalid + "batch input exceeds 64 MiB");

  // A symlink is refused even though its target is a valid regular file. A FIFO is refused too,
  // and dir / "" names the folder itself; all three get the same message.
  fs::create_symlink(exact, dir / "link.bin");
  ::mkfifo((dir / "fifo").c_str(), 0666);
  for (const char* name : {"link.bin", "fifo", ""}) {
    auto r = read(dir / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), kInvalid + "batch reads only regular files, never symlinks");
  }
  auto missing = read(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // A missing file is an IO error with the system's text, not a configuration refusal.
  EXPECT_EQ(missing.error().to_string(), "batch IO: No such file or directory");
  // An intake path holding a NUL never reads the file named by its first part.
  auto cut = read(fs::path(exact.native() + std::string("\0zz", 3)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "batch IO: Invalid argument");
}

TEST(BatchFiles, PathsReplaceAndHash) {
  // Valid UTF-8 comes back as it was given; each of the three byte sequences after it is refused
  // as not UTF-8.
  EXPECT_EQ(*path_string("/a/b\xc3\xa9.png"), "/a/b\xc3\xa9.png");
  for (const char* bad : {"/a/\xff.png", "/a/\xc3", "/\xed\xa0\x80"}) {
    auto p = path_string(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().to_string(), kInvalid + "batch paths must be UTF-8");
  }
  TempDir dir;
  const fs::path target = dir / "rows.csv";
  write_text(target, "old");
  ASSERT_TRUE(replace(target, "new").has_value());
  EXPECT_EQ(read_text(target), "new");
  // After a successful replace only the target is listed, so no temporary file is left next to it.
  EXPECT_EQ(testing::entries(dir.path()), (std::set<std::string>{"rows.csv"}));
  // A failed replacement leaves the target and no temporary file.
  fs::create_directory(dir / "blocked");
  // Replacing a directory fails; both entries are still there and nothing else appears.
  EXPECT_FALSE(replace(dir / "blocked", "x").has_value());
  EXPECT_EQ(testing::entries(dir.path()), (std::set<std::string>{"blocked", "rows.csv"}));

  write_text(dir / "lib.so", "abc");
  // Hashing the three-byte file must give exactly this hex digest, and a missing file gives an IO
  // error.
  EXPECT_EQ(*executable_hash(dir / "lib.so"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(executable_hash(dir / "none").error().to_string(), "batch IO: No such file or directory");
}

TEST(BatchProbe, ThumbnailGeometry) {
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {{1, 1, 160, 160},      {1000, 10, 160, 2}, {10, 1000, 2, 160}, {3000, 1, 160, 1},
               {320, 240, 160, 120},  {160, 160, 160, 160}, {100, 50, 160, 80}, {1920, 1080, 160, 90}};
  for (const auto& c : cases) {
    const ThumbnailSize t = thumbnail_size(c.w, c.h);
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
  }
}

// The thumbnail as first written: each pixel's R, G, B in [0, 1] (a grey
// sample for all three, alpha dropped), summed over its box row by row.
image::RgbImage plain_thumbnail(const image::Image& img) {
  // The reference thumbnail is computed independently, straight from the decoded samples, so the
  // probe's output can be compared with it byte for byte.
  const ThumbnailSize size = thumbnail_size(img.width, img.height);
  image::RgbImage out(size.width, size.height);
  const std::uint32_t channels = image::channel_count(img.color);
  // 8-bit samples are divided by 255 and 16-bit ones by 65535; float samples are clamped to [0,
  // 1], and NaN or infinity counts as 0.
  auto sample = [&](std::size_t i) -> double {
    switch (image::bytes_per_sample(img.color)) {
      case 1: return img.as<std::uint8_t>()[i] / 255.0;
      case 2: return img.as<std::uint16_t>()[i] / 65535.0;
      default: {
        const float f = img.as<float>()[i];
        return std::isfinite(f) ? std::clamp(static_cast<double>(f), 0.0, 1.0) : 0.0;
      }
    }
  };
  const std::uint64_t w = img.width, h = img.height;
  for (std::uint32_t ty = 0; ty < size.height; ++ty) {
    // A thumbnail row covers source rows from ty*h/th up to (ty+1)*h/th, rounded down. When
    // enlarging, that span can be empty: for h = 1, th = 160 and ty = 5 both bounds are 0, so one
    // source row is taken instead.
    std::uint64_t y0 = ty * h / size.height, y1 = (ty + 1ull) * h / size.height;
    if (y1 <= y0) y1 = y0 + 1;
    for (std::uint32_t tx = 0; tx < size.width; ++tx) {
      // Columns use the same box rule, including the one-pixel box when the image is enlarged.
      std::uint64_t x0 = tx * w / size.width, x1 = (tx + 1ull) * w / size.width;
      if (x1 <= x0) x1 = x0 + 1;
      double sum[3] = {0, 0, 0};
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x)
          for (std::uint32_t c = 0; c < 3; ++c) sum[c] += sample((y * w + x) * channels + (channels <= 2 ? 0 : c));
      const double n = static_cast<double>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c)
        out.data[(static_cast<std::size_t>(ty) * size.width + tx) * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::lround(sum[c] / n * 255.0));
    }
  }
  return out;
}

image::Image decoded_file(const fs::path& path) {
  const std::string bytes = read_text(path);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // On a decode failure the failure is recorded with the path, and an empty image is returned so
  // the caller's own assertions report it.
  auto img = image::decode(data, image::guess_format(data), image::Limits{32768, 32768, 268435456});
  EXPECT_TRUE(img) << path;
  return img ? std::move(*img) : image::Image{};
}

TEST(BatchProbe, ThumbnailEqualsThePlainAverageForEverySampleKind) {
  // Every colour type, sizes that shrink and enlarge with uneven boxes, and
  // float samples below 0, above 1 and not finite.
  using image::ColorType;
  const ColorType colours[] = {ColorType::L8,  ColorType::La8,  ColorType::Rgb8,   ColorType::Rgba8,
                               ColorType::L16, ColorType::La16, ColorType::Rgb16,  ColorType::Rgba16,
                               ColorType::Rgb32F, ColorType::Rgba32F};
  // The sizes cover a single pixel, enlargements with uneven boxes (7×3, 333×17), a tall shrink
  // (161×1000) and a shrink in both directions (483×301).
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {7, 3}, {333, 17}, {161, 1000}, {483, 301}};
  TempDir dir;
  // The fixed seed makes the random samples, and so any failing case, the same on every run.
  std::mt19937 rng(7);
  int n = 0;
  for (const ColorType colour : colours) {
    for (const auto& [w, h] : sizes) {
      image::Image img = image::Image::blank(colour, w, h);
      // Integer samples take truncated random values. For floats a draw below 5 out of 64 picks
      // one of the five values outside [0, 1] or not finite; the rest are multiples of 1/999 in
      // [0, 1].
      std::visit(
          [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            for (auto& s : v) {
              if constexpr (std::is_same_v<T, float>) {
                const float specials[] = {-0.5f, 1.5f, std::nanf(""), INFINITY, -INFINITY};
                const unsigned r = rng() % 64;
                s = r < 5 ? specials[r] : static_cast<float>(rng() % 1000) / 999.0f;
              } else {
                s = static_cast<T>(rng());
              }
            }
          },
          img.samples);
      // Images with four-byte float samples are written as EXR and all others as PNG.
      const bool exr = image::bytes_per_sample(colour) == 4;
      auto encoded = exr ? image::encode_exr(img) : image::encode_png(img);
      ASSERT_TRUE(encoded) << image::name(colour);
      const fs::path input = dir / fmt::format("in{}.{}", n, exr ? "exr" : "png");
      const fs::path thumb = dir / fmt::format("thumb{}.png", n++);
      write_text(input, std::string(encoded->begin(), encoded->end()));
      auto probed = probe(input, thumb);
      ASSERT_TRUE(probed) << probed.error().to_string();
      ASSERT_EQ(probed->find("status")->as_string(), "ok") << image::name(colour) << " " << w << "x" << h;
      const image::Image source = decoded_file(input);
      const image::Image written = decoded_file(thumb);
      ASSERT_EQ(written.color, ColorType::Rgb8);
      const image::RgbImage want = plain_thumbnail(source);
      ASSERT_EQ(written.width, want.width);
      ASSERT_EQ(written.height, want.height);
      // Only exact equality passes: every byte of the probe's thumbnail must match the reference
      // average.
      EXPECT_TRUE(written.as<std::uint8_t>() == want.data) << image::name(colour) << " " << w << "x" << h;
    }
  }
}

// The probe keeps its decode, with the digest of the bytes it decoded, only
// for an item that opened a slot on the probing thread.
TEST(BatchProbe, KeepsItsDecodeOnlyForAnOpenSlot) {
  TempDir dir;
  // A 5×3 image with 16-bit RGB samples, all 40000, makes it visible whether the kept decode keeps
  // the full sample depth.
  image::Image img = image::Image::blank(image::ColorType::Rgb16, 5, 3);
  for (auto& s : img.as<std::uint16_t>()) s = 40000;
  const auto encoded = image::encode_png(img).value();
  const std::string bytes(encoded.begin(), encoded.end());
  write_text(dir / "in.png", bytes);

  // Outside any scope there is no slot, so this first probe keeps nothing.
  EXPECT_EQ(kept_slot(), nullptr);
  ASSERT_TRUE(probe(dir / "in.png", dir / "t0.png"));
  std::optional<run::KeptDecode> kept;
  {
    KeptScope scope(kept);
    // For its lifetime the scope installs the given optional as this thread's slot, and its end
    // removes it again.
    EXPECT_EQ(kept_slot(), &kept);
    auto probed = probe(dir / "in.png", dir / "t1.png");
    ASSERT_TRUE(probed) << probed.error().to_string();
  }
  EXPECT_EQ(kept_slot(), nullptr);
  ASSERT_TRUE(kept.has_value());
  // The kept decode must carry the digest of the exact file bytes, the format and the 16-bit
  // samples unchanged.
  EXPECT_EQ(kept->sha256, localized::digest(bytes));
  EXPECT_EQ(kept->format, image::Format::Png);
  EXPECT_EQ(kept->image.color, image::ColorType::Rgb16);
  EXPECT_TRUE(kept->image.as<std::uint16_t>() == img.as<std::uint16_t>());
  // Keeping the decode must not change the thumbnail: both probes wrote identical files.
  EXPECT_EQ(read_text(dir / "t0.png"), read_text(dir / "t1.png"));
}

// ---------------------------------------------------------------------------
// Section worker

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  // Members are inserted in the order given.
  auto o = json::Value::object();
  for (const auto& [k, v] : members) o.insert(k, v);
  return o;
}

TEST(BatchWorker, OutcomeShapes) {
  std::atomic<int> calls = 0;
  Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
    ++calls;
    const std::string& c = a.front();
    // A runner failure becomes exit_code 2 with a null result, the error text and status partial.
    // Exit 3 is partial, exit 1 is ok, and a result with "status" "unavailable" at exit 0 is
    // partial through the failure scan.
    if (c == "fail") return fail(invalid("requires text-quality"));
    if (c == "exit3") return native::Command{3, object({{"x", 1}})};
    if (c == "exit1") return native::Command{1, object({{"x", 1}})};
    if (c == "scan") return native::Command{0, object({{"status", "unavailable"}})};
    if (c == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return native::Command{0, object({{"ok", true}})};
  });
  // This deadline is an hour away, so no case in the table can time out.
  const auto later = Clock::now() + std::chrono::hours(1);
  struct Case {
    const char* command;
    const char* outcome;
  } cases[] = {
      {"fail", R"({"error":"invalid configuration: requires text-quality","exit_code":2,"result":null,"status":"partial"})"},
      {"exit3", R"({"error":null,"exit_code":3,"result":{"x":1},"status":"partial"})"},
      {"exit1", R"({"error":null,"exit_code":1,"result":{"x":1},"status":"ok"})"},
      {"scan", R"({"error":null,"exit_code":0,"result":{"status":"unavailable"},"status":"partial"})"},
      {"good", R"({"error":null,"exit_code":0,"result":{"ok":true},"status":"ok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(worker.invoke({c.command}, "/tmp", later)), c.outcome);

  calls = 0;
  // Once the deadline has passed the outcome holds only the timed-out status; the counter, reset
  // just before, shows that the runner was never called.
  EXPECT_EQ(compact(worker.invoke({"good"}, "/tmp", Clock::now())), R"({"status":"timed-out"})");
  EXPECT_EQ(calls, 0);  // nothing runs once the deadline is reached
  // The slow command starts well before its deadline, however loaded the
  // machine, and outlasts it from its own start.
  const auto soon = Clock::now() + std::chrono::milliseconds(200);
  // The slow command sleeps 250 ms against a 200 ms deadline, so it runs once and is still
  // reported as timed out.
  EXPECT_EQ(compact(worker.invoke({"slow"}, "/tmp", soon)), R"({"status":"timed-out"})");
  EXPECT_EQ(calls, 1);
}

TEST(BatchWorker, ResultSizeBound) {
  // A string of n bytes writes as n + 2 bytes of JSON.
  for (const auto& [size, ok] : {std::pair{kByteLimit - 2, true}, std::pair{kByteLimit - 1, false}}) {
    Worker worker(json::Value::object(), [size = size](const std::vector<std::string>&) -> Result<native::Command> {
      return native::Command{0, json::Value(std::string(size, 'a'))};
    });
    const json::Value out = worker.invoke({"big"}, "/tmp", Clock::now() + std::chrono::hours(1));
    // An oversized result turns an exit-0 section into partial, with the size error in place of
    // the result.
    EXPECT_EQ(out.find("status")->as_string(), ok ? "ok" : "partial");
    if (!ok) {
      EXPECT_EQ(out.find("error")->as_string(), kInvalid + "section output exceeds 64 MiB");
    }
  }
}

TEST(BatchDispatch, CommandsWithoutDriver) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "empty batch worker command"},
      {{"tofu", "--json"}, "requires text-quality"},
      {{"text-legibility", "a", "b"}, "requires text-quality"},
      {{"render", "x"}, "batch section render is unavailable in-process; no CLI fallback"},
      {{"compare", "a", "b", "--json"}, "missing comparison output"},
      {{"compare", "a", "b", "--out", "o", "--metric", "median"}, "metric must be mean, p95, p99 or max"},
  };
  // The analyzer is created with a models path that does not exist, and creation still succeeds;
  // every case in the table is refused before any model is needed.
  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, "/nonexistent/models", false);
  ASSERT_TRUE(analyzer.has_value());
  for (const auto& c : cases) {
    auto r = native::invoke(**analyzer, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), kInvalid + c.error);
  }
  // States "candidates" and "illegible" give exit code 1; "insufficient_evidence" and
  // "unavailable" give 4. A numeric state, or a state inside a top-level array, gives 0.
  EXPECT_EQ(native::exit_code_of(parse(R"({"state": "candidates"})")), 1);
  EXPECT_EQ(native::exit_code_of(parse(R"({"state": "illegible"})")), 1);
  EXPECT_EQ(native::exit_code_of(parse(R"({"state": "insufficient_evidence"})")), 4);
  EXPECT_EQ(native::exit_code_of(parse(R"({"state": "unavailable"})")), 4);
  EXPECT_EQ(native::exit_code_of(parse(R"({"state": 4})")), 0);
  EXPECT_EQ(native::exit_code_of(parse(R"([{"state": "unavailable"}])")), 0);
}

// ---------------------------------------------------------------------------
// Items under a scripted runner

// Records every argument vector and answers from a table of commands.
struct Script {
  // The worker can be called from several threads at once, so the mutex guards the call list.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  std::function<Result<native::Command>(const std::vector<std::string>&)> answer;

  // The runner records every call, the probe included. It answers the probe itself with fixed
  // dimensions 4 and 3 and status ok, so the inputs need not be real images. It captures this, so
  // the Script must outlive every Worker it returns.
  Worker worker(json::Value identity = json::Value::object()) {
    return Worker(std::move(identity), [this](const std::vector<std::string>& a) -> Result<native::Command> {
      {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(a);
      }
      if (a.front() == "batch-probe") {
        auto dims = json::Value::array();
        dims.push_back(json::Value(4));
        dims.push_back(json::Value(3));
        return native::Command{0, object({{"dimensions", dims}, {"status", "ok"}})};
      }
      return answer(a);
    });
  }
};

struct ItemFixture : ::testing::Test {
  TempDir dir;
  fs::path out;
  void SetUp() override {
    out = dir / "out";
    // The rows and attempts folders are created up front because these tests call item() directly,
    // without the run driver.
    fs::create_directories(out / "rows");
    fs::create_directories(out / "attempts");
    // The contents are plain text; only the Script's faked probe ever sees them.
    write_text(dir / "in" / "a.png", "input bytes");
    write_text(dir / "ref" / "a.png", "reference bytes");
  }
  // The reference is set only when a test asks for one.
  Input input(bool with_reference) {
    Input in;
    in.path = dir / "in" / "a.png";
    if (with_reference) in.reference = dir / "ref" / "a.png";
    return in;
  }
};

// A fixed successful section result, used wherever the answer does not matter.
Result<native::Command> ok_result(const std::vector<std::string>&) {
  return native::Command{0, object({{"fine", true}})};
}

TEST_F(ItemFixture, ArgumentVectors) {
  Script script;
  script.answer = ok_result;
  Options options = with({{"compare", {"--ppd", "30"}}, {"inspect", {}}, {"text-quality", {}}, {"mask-metrics", {}},
                          {"tofu", {"-x"}}});
  // One probe and five sections make six calls. The attempt folder is recovered as the parent of
  // the thumbnail path the probe was given.
  auto receipt = item(script.worker(), input(true), options, out, false, 0);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  ASSERT_EQ(script.calls.size(), 6u);
  const fs::path attempt = fs::path(script.calls[0][2]).parent_path();
  const std::string in = (dir / "in" / "a.png").string(), ref = (dir / "ref" / "a.png").string();
  const std::string in_copy = (attempt / "input.png").string(), ref_copy = (attempt / "reference.png").string();
  // The probe gets the copy of the input, the thumbnail path in the attempt folder and --json.
  // Compare gets the original files, reference first, its configured args and --out section-0.
  // Inspect runs as inspect-image on the copy with --out section-1, where the number is the
  // section's position. text-quality runs as text-legibility (reference copy, then input copy),
  // mask-metrics gets the input copy then the reference copy, and tofu gets its configured "-x"
  // unchecked. Every call ends with --json.
  EXPECT_EQ(script.calls[0], (std::vector<std::string>{"batch-probe", in_copy, (attempt / "thumbnail.png").string(), "--json"}));
  EXPECT_EQ(script.calls[1], (std::vector<std::string>{"compare", ref, in, "--ppd", "30", "--out",
                                                       (attempt / "section-0").string(), "--json"}));
  EXPECT_EQ(script.calls[2], (std::vector<std::string>{"inspect-image", in_copy, "--out",
                                                       (attempt / "section-1").string(), "--json"}));
  EXPECT_EQ(script.calls[3], (std::vector<std::string>{"text-legibility", ref_copy, in_copy, "--json"}));
  EXPECT_EQ(script.calls[4], (std::vector<std::string>{"mask-metrics", in_copy, ref_copy, "--json"}));
  EXPECT_EQ(script.calls[5], (std::vector<std::string>{"tofu", in_copy, "-x", "--json"}));
  // The copies in the attempt folder hold the original bytes.
  EXPECT_EQ(read_text(in_copy), "input bytes");
  EXPECT_EQ(read_text(ref_copy), "reference bytes");
  EXPECT_EQ(receipt->find("status")->as_string(), "ok");
  const auto& sections = receipt->find("sections")->as_array();
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[1].find("command")->as_string(), "inspect");  // the configured name is kept
  // A section record is the worker's outcome plus the configured command name.
  EXPECT_EQ(compact(sections[0]),
            R"({"command":"compare","error":null,"exit_code":0,"result":{"fine":true},"status":"ok"})");
}

TEST_F(ItemFixture, StatusRules) {
  struct Case {
    std::string answer;  // how the single section answers
    bool duplicate;
    std::string status;
  } cases[] = {
      {"ok", false, "ok"},
      {"ok", true, "duplicate-basename"},
      {"exit3", true, "partial"},
      {"failure-word", false, "partial"},
      {"fail", true, "partial"},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    Script script;
    script.answer = [&](const std::vector<std::string>&) -> Result<native::Command> {
      if (c.answer == "exit3") return native::Command{3, object({})};
      if (c.answer == "failure-word") return native::Command{0, object({{"state", "inconclusive"}})};
      if (c.answer == "fail") return fail(invalid("nope"));
      return native::Command{0, object({})};
    };
    // Each case passes its own occurrence n. With the same input, options and occurrence, item
    // would return the receipt an earlier case stored, as the stored-receipt test shows.
    auto receipt = item(script.worker(), input(false), with({{"tofu", {}}}), out, c.duplicate, n);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->find("status")->as_string(), c.status) << c.answer;
    // The duplicate flag is recorded whatever the status.
    EXPECT_EQ(receipt->find("duplicate_basename")->as_bool(), c.duplicate);
  }
}

TEST_F(ItemFixture, DeadlineSkipsTheRemainingSections) {
  Script script;
  // The item's deadline is set before its probe, so a first section that
  // outlasts the whole timeout from its own start ends past the deadline
  // however slowly the machine reached it; the timeout leaves a loaded
  // machine ample room to reach the probe.
  constexpr int kTimeoutMs = 500;
  script.answer = [](const std::vector<std::string>& a) -> Result<native::Command> {
    // The first section sleeps 520 ms, which is more than the whole 500 ms timeout.
    if (a.front() == "tofu") std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 20));
    return native::Command{0, object({})};
  };
  Input in = input(false);
  in.timeout_ms = kTimeoutMs;
  auto receipt = item(script.worker(), in, with({{"tofu", {}}, {"inspect", {}}}), out, false, 0);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->find("status")->as_string(), "timed-out");
  // The second section gets a timed-out record without ever running, so the receipt still lists
  // every configured section.
  EXPECT_EQ(compact(*receipt->find("sections")),
            R"([{"command":"tofu","status":"timed-out"},{"command":"inspect","status":"timed-out"}])");
  EXPECT_EQ(script.calls.size(), 2u);  // the probe and the first section; the second never runs
}

TEST_F(ItemFixture, CompareNoticesChangedInput) {
  Script script;
  script.answer = [&](const std::vector<std::string>& a) -> Result<native::Command> {
    // Compare reads the original files, unlike the other sections, so rewriting the original
    // during the comparison is what the item must notice.
    if (a.front() == "compare") write_text(dir / "in" / "a.png", "rewritten");
    return native::Command{0, object({})};
  };
  auto receipt = item(script.worker(), input(true), with({{"compare", {}}, {"tofu", {}}}), out, false, 0);
  ASSERT_TRUE(receipt.has_value());
  const auto& sections = receipt->find("sections")->as_array();
  EXPECT_EQ(sections[0].find("status")->as_string(), "partial");
  EXPECT_EQ(sections[0].find("error")->as_string(), "input changed during comparison");
  // Tofu runs on the copy made before the rewrite, so it is unaffected and stays ok, while the
  // receipt as a whole becomes partial.
  EXPECT_EQ(sections[1].find("status")->as_string(), "ok");
  EXPECT_EQ(receipt->find("status")->as_string(), "partial");
}

// A compare section in process after a real probe: the comparison sees the
// bytes it read itself (an input replaced after the probe is compared as it
// now is), and its result is the report document it wrote.
TEST_F(ItemFixture, CompareSeesTheInputAsItReadsIt) {
  auto analyzer = media::Analyzer::create(media::Profile::CpuLite, "/nonexistent/models", false);
  ASSERT_TRUE(analyzer.has_value());
  // Sets the red channel of a 6×4 image to the given value and green and blue to 90. With red 90
  // the input and the reference are identical; the 200 replacement differs.
  auto png = [](std::uint8_t red) {
    image::RgbImage img(6, 4);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = i % 3 == 0 ? red : 90;
    const auto bytes = image::encode_png(img).value();
    return std::string(bytes.begin(), bytes.end());
  };
  struct Case {
    const char* what;
    bool replaced;            // the input, after the probe
    bool reference_replaced;  // the reference, after the probe
    const char* error;        // the compare section's
  } cases[] = {
      {"input unchanged", false, false, nullptr},
      {"input replaced after the probe", true, false, "input changed during comparison"},
      {"reference replaced after the probe", false, true, "input changed during comparison"},
  };
  // The occurrence grows with each case so every case stores a new receipt instead of returning
  // the previous one.
  std::uint64_t occurrence = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Both files are reset at the start of each case, since an earlier case may have replaced
    // them.
    write_text(dir / "in" / "a.png", png(90));
    write_text(dir / "ref" / "a.png", png(90));
    const std::string replacement = png(200);
    // What the item keeps after its probe (the reference's decode made beside
    // it), and whether the comparison took it.
    bool kept_after_probe = false, kept_after_compare = true;
    bool reference_before_compare = false, reference_after_compare = true;
    const auto reference_kept = [] { return kept_reference_slot() != nullptr && kept_reference_slot()->has_value(); };
    Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<native::Command> {
      if (a.front() == "compare") {
        if (k.replaced) write_text(dir / "in" / "a.png", replacement);
        if (k.reference_replaced) write_text(dir / "ref" / "a.png", replacement);
        reference_before_compare = reference_kept();
      }
      auto r = native::invoke(**analyzer, a);
      const bool kept = kept_slot() != nullptr && kept_slot()->has_value();
      (a.front() == "compare" ? kept_after_compare : kept_after_probe) = kept;
      if (a.front() == "compare") reference_after_compare = reference_kept();
      return r;
    });
    ::testing::internal::CaptureStderr();
    // Captured standard error is discarded, which keeps whatever the in-process analyzer prints
    // out of the test output.
    auto receipt = item(worker, input(true), with({{"compare", {}}}), out, false, occurrence++);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
    // After the item returns, neither slot may remain installed on this thread.
    EXPECT_EQ(kept_slot(), nullptr);
    EXPECT_EQ(kept_reference_slot(), nullptr);
    EXPECT_TRUE(kept_after_probe);
    // The probe's decode is there after the probe and gone after the comparison, and the
    // reference's decode likewise exists before the comparison and not after it.
    EXPECT_FALSE(kept_after_compare);
    EXPECT_TRUE(reference_before_compare);
    EXPECT_FALSE(reference_after_compare);
    ASSERT_EQ(receipt->find("probe")->find("status")->as_string(), "ok");
    const json::Value& section = receipt->find("sections")->as_array().at(0);
    if (k.error)
      EXPECT_EQ(section.find("error")->as_string(), k.error);
    else
      EXPECT_TRUE(section.find("error")->is_null()) << compact(section);
    const json::Value& report = *section.find("result");
    const json::Value& entry = report.find("entries")->as_array().at(0);
    // The digests name the bytes the comparison read: the replacement when a file was swapped
    // after the probe, the original picture otherwise.
    EXPECT_EQ(entry.find("capture_sha256")->as_string(), localized::digest(k.replaced ? replacement : png(90)));
    EXPECT_EQ(entry.find("baseline_sha256")->as_string(),
              localized::digest(k.reference_replaced ? replacement : png(90)));
    // The two files are bit-identical only when neither was replaced, since both originals are the
    // same red-90 picture.
    EXPECT_EQ(entry.find("bit_identical")->as_bool(), !k.replaced && !k.reference_replaced);
    // The attempt folder is found from the name of the thumbnail's parent folder in the receipt.
    const fs::path attempt = out / "attempts" / fs::path(receipt->find("thumbnail")->as_string()).parent_path().filename();
    auto file = json::parse(read_text(attempt / "section-0" / "quorvex-report.v1.json"));
    ASSERT_TRUE(file);
    // The section's result must equal the report document it wrote into section-0.
    EXPECT_EQ(report, *file);
  }
}

TEST_F(ItemFixture, StoredReceiptIsReturnedUnchanged) {
  Script script;
  script.answer = ok_result;
  const Options options = with({{"tofu", {}}});
  auto first = item(script.worker(), input(false), options, out, false, 0);
  ASSERT_TRUE(first.has_value());
  const std::string id = first->find("id")->as_string();
  const std::string stored = read_text(out / "rows" / (id + ".json"));
  // The stored receipt file is exactly the compact text of the returned receipt.
  EXPECT_EQ(stored, compact(*first));
  const std::size_t calls = script.calls.size();
  // A second call with the same input, options and occurrence returns the stored receipt even
  // though the duplicate flag now differs. It calls nothing, adds no attempt folder and leaves the
  // file untouched.
  auto again = item(script.worker(), input(false), options, out, true, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(script.calls.size(), calls);
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "attempts"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_text(out / "rows" / (id + ".json")), stored);

  // A second writer of the same receipt fails instead of replacing it.
  fs::remove(out / "rows" / (id + ".json"));
  // A directory now stands where the receipt file would go, so storing the new receipt must fail.
  fs::create_directory(out / "rows" / (id + ".json"));
  auto clash = item(script.worker(), input(false), options, out, false, 0);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().to_string().starts_with("batch IO: ")) << clash.error().to_string();
  // The failed store leaves no temporary file in rows.
  for (const auto& e : fs::directory_iterator(out / "rows")) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
}

TEST_F(ItemFixture, ProbeFailureIsTheReceiptStatus) {
  Worker worker(json::Value::object(), [](const std::vector<std::string>& a) -> Result<native::Command> {
    // Only the probe fails; the section answer is never used.
    if (a.front() == "batch-probe") return fail(invalid("cannot write thumbnail"));
    return native::Command{0, object({})};
  });
  auto receipt = item(worker, input(false), with({{"tofu", {}}}), out, false, 0);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->find("status")->as_string(), "partial");
  EXPECT_EQ(receipt->find("probe")->find("error")->as_string(), kInvalid + "cannot write thumbnail");
  // A failed probe runs no section and records no thumbnail.
  EXPECT_TRUE(receipt->find("sections")->as_array().empty());
  EXPECT_TRUE(receipt->find("thumbnail")->is_null());
}

// ---------------------------------------------------------------------------
// Run driver under a scripted runner

TEST(BatchRun, InputChecksComeFirst) {
  TempDir dir;
  Script script;
  script.answer = ok_result;
  const Worker worker = script.worker();
  std::vector<Input> none;
  auto r = run_with_worker(worker, none, with({{"tofu", {}}}), dir / "out");
  ASSERT_FALSE(r.has_value());
  // No inputs at all are refused before anything else is done.
  EXPECT_EQ(r.error().to_string(), kInvalid + "batch needs 1–1000 inputs");
  // 1001 inputs are one over the limit; the output folder is not even created, so the checks come
  // before any writing.
  std::vector<Input> many(1001, Input{dir / "a", std::nullopt, false, std::nullopt});
  EXPECT_FALSE(run_with_worker(worker, many, with({{"tofu", {}}}), dir / "out").has_value());
  EXPECT_FALSE(fs::exists(dir / "out"));
  // A reference inside the output folder counts as an input directory that overlaps the output.
  Input reference_inside{dir / "a.png", dir / "out" / "r.png", false, std::nullopt};
  auto inside = run_with_worker(worker, {reference_inside}, with({{"tofu", {}}}), dir / "out");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().to_string(), kInvalid + "batch output must be separate from input directories");
}

// Two inputs, a.png and b.png, written in `dir`.
std::vector<Input> two_inputs(const TempDir& dir) {
  // Each file gets a distinct one-byte content, so the two inputs differ.
  write_text(dir / "a.png", "a");
  write_text(dir / "b.png", "b");
  return {{dir / "a.png", std::nullopt, false, std::nullopt}, {dir / "b.png", std::nullopt, false, std::nullopt}};
}

TEST(BatchRun, FailedItemLeavesNeighboursAndOldIndex) {
  TempDir dir;
  Script script;
  script.answer = ok_result;
  std::vector<Input> inputs = two_inputs(dir);
  // A first complete run writes both receipts and the rows.csv index, whose text is kept for the
  // comparison at the end.
  ASSERT_TRUE(run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out").has_value());
  const std::string index = read_text(dir / "out" / "rows.csv");
  // A third input whose receipt cannot be read fails the run; the others keep their receipts.
  write_text(dir / "c.png", "c");
  inputs.push_back({dir / "c.png", std::nullopt, false, std::nullopt});
  Script probe_only;
  probe_only.answer = ok_result;
  // Stores the third input's receipt directly through item with occurrence 0, so the next run
  // finds it and reads it.
  auto first = item(probe_only.worker(), inputs[2], with({{"tofu", {}}}), dir / "out", false, 0);
  ASSERT_TRUE(first.has_value());
  const fs::path row = dir / "out" / "rows" / (first->find("id")->as_string() + ".json");
  // The corrupted receipt cannot be parsed; the run fails with a JSON error and rows.csv keeps the
  // index of the earlier run.
  write_text(row, "{not json");
  auto r = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("report JSON error: ")) << r.error().to_string();
  EXPECT_EQ(read_text(dir / "out" / "rows.csv"), index);
}

TEST(BatchRun, CollectedReceiptsAreTheResultAndTheManifestStillDecides) {
  TempDir dir;
  Script script;
  script.answer = ok_result;
  std::vector<Input> inputs = two_inputs(dir);
  std::vector<json::Value> handed;
  int calls = 0;
  RunControl control;
  // The callback receives the receipts by reference before the run returns; here it copies them,
  // so the run's result and the copy must match.
  control.collected = [&](std::vector<json::Value>& receipts) {
    ++calls;
    handed = receipts;
  };
  auto r = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(compact_list(handed), compact_list(*r));
  // Receipts the caller takes are not returned a second time.
  control.collected = [&](std::vector<json::Value>& receipts) { handed = std::move(receipts); };
  auto taken = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "taken", control);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_TRUE(taken->empty());
  control.collected = [&](std::vector<json::Value>& receipts) {
    ++calls;
    handed = receipts;
  };
  EXPECT_TRUE(fs::exists(dir / "out" / "quorvex-manifest.json"));
  // A manifest that cannot be written fails the run, also after the
  // receipts were handed over.
  write_text(dir / "out" / "quorvex-manifest.json", "{}");
  auto failed = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_NE(failed.error().to_string().find("refusing to overwrite it"), std::string::npos) << failed.error().to_string();
}

// A member of the run record that is still being computed as the run
// starts: the items run beside it, the record comes out as if the member had
// been known from the start, and a failure or a different value on resume
// leaves no receipt and the directory as usable as before.
TEST(BatchRun, PendingRecordMember) {
  TempDir dir;
  std::vector<Input> inputs = two_inputs(dir);
  // Builds a record identity whose only member is the library digest.
  const auto identity = [](std::string digest) {
    auto v = json::Value::object();
    v.insert("library_sha256", json::Value(std::move(digest)));
    return v;
  };
  // Wraps an already resolved value in a shared future, so that member is known at once.
  const auto pending = [](Result<std::string> value) {
    std::promise<Result<std::string>> p;
    p.set_value(std::move(value));
    return RunControl::PendingMember{"library_sha256", p.get_future().share()};
  };
  // Lists a folder's entry names sorted, so two listings can be compared directly.
  const auto names = [](const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  Script known;
  known.answer = ok_result;
  // A run that knows d1 from the start writes the batch-run.json the pending runs must reproduce.
  ASSERT_TRUE(run_with_worker(known.worker(identity("d1")), inputs, with({{"tofu", {}}}), dir / "known").has_value());

  // The member arrives while the first item runs, before any record exists.
  std::promise<Result<std::string>> late;
  std::atomic<int> record_seen{-1};
  Script script;
  script.answer = [&](const std::vector<std::string>& a) {
    int expected = -1;
    // Only the first section call moves record_seen from -1 and resolves the promise; a second
    // set_value would throw std::future_error. The value stored is whether batch-run.json already
    // existed at that moment.
    if (record_seen.compare_exchange_strong(expected, fs::exists(dir / "out" / "batch-run.json") ? 1 : 0))
      late.set_value(std::string("d1"));
    return ok_result(a);
  };
  RunControl control;
  control.pending = RunControl::PendingMember{"library_sha256", late.get_future().share()};
  auto r = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // 0 means the record was not yet written when the member arrived: the items started before the
  // record existed.
  EXPECT_EQ(record_seen.load(), 0);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(read_text(dir / "out" / "batch-run.json"), read_text(dir / "known" / "batch-run.json"));

  // Resumed with another value: refused, and the new input leaves nothing.
  write_text(dir / "c.png", "c");
  inputs.push_back({dir / "c.png", std::nullopt, false, std::nullopt});
  const auto rows = names(dir / "out" / "rows");
  const auto attempts = names(dir / "out" / "attempts");
  // A pending value of d2 differs from the d1 stored in the folder, so the resume is refused; the
  // rows and attempts listings stay as they were, so the new third input left nothing behind.
  control.pending = pending(std::string("d2"));
  auto differs = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error().to_string(), kInvalid + "resume configuration differs; choose a new output directory");
  EXPECT_EQ(names(dir / "out" / "rows"), rows);
  EXPECT_EQ(names(dir / "out" / "attempts"), attempts);
  // Another member that differs is refused before any item runs.
  Script unused;
  unused.answer = ok_result;
  control.pending = pending(std::string("d1"));
  // The identity now adds a member that differs, so the run is refused before any section call, as
  // the empty call list shows.
  auto other = identity("");
  other.insert("backend", json::Value("elsewhere"));
  auto before = run_with_worker(unused.worker(other), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(unused.calls.empty());
  // The same value resumes.
  auto resumed = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "out", control);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ(resumed->size(), 3u);

  // A member that fails fails the run with its error; a fresh directory
  // keeps only the lock and is then taken as fresh.
  const Error failure = Error::message("cannot read the module");
  // A member that fails fails the run with exactly its error. The fresh folder keeps only an empty
  // lock file, and a later run with d1 treats it as new and writes the same record as the known
  // run.
  control.pending = pending(fail(failure));
  auto failed = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "fresh", control);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), failure.to_string());
  EXPECT_EQ(names(dir / "fresh"), (std::vector<std::string>{".batch-lock"}));
  EXPECT_EQ(read_text(dir / "fresh" / ".batch-lock"), "");
  control.pending = pending(std::string("d1"));
  auto again = run_with_worker(script.worker(), inputs, with({{"tofu", {}}}), dir / "fresh", control);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read_text(dir / "fresh" / "batch-run.json"), read_text(dir / "known" / "batch-run.json"));
}

}  // namespace
}  // namespace quorvex::batch

namespace quorvex::batch {
namespace {

TEST(BatchCompact, ListTextEqualsTheArrayText) {
  const std::vector<std::string> docs = {
      R"({"z":1,"a":{"y":[3,{"b":true,"a":null}],"x":"t\u00e9"},"m":-0.5})",
      R"([])",
      R"({"sections":[{"result":{"k":2,"e":1e300}}],"id":"x"})",
      R"("plain")",
  };
  // Every prefix of the documents, from none to all four, must give the same text as compacting
  // them wrapped in one array; n = 0 covers the empty list.
  for (size_t n = 0; n <= docs.size(); ++n) {
    std::vector<quorvex::json::Value> items;
    for (size_t i = 0; i < n; ++i) items.push_back(*quorvex::json::parse(docs[i]));
    EXPECT_EQ(compact_list(items), compact(quorvex::json::Value(quorvex::json::Array(items)))) << n;
  }
}

}  // namespace
}  // namespace quorvex::batch
