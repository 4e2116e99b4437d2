// Keyframe selection and frame directories: shots, middle frames, duplicate
// merging, limits, the digest of all frames and the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "general/input.hpp"
#include "localized.hpp"
#include "media/video/video.hpp"
#include "video_support.hpp"

namespace {

using namespace quorvex;
using namespace quorvex::testing;
namespace video = media::video;

using Rgb = std::array<uint8_t, 3>;
// Each pair of these colours falls in different 32-wide histogram bins in two channels (220 >> 5 =
// 6, 20 >> 5 = 0), so neighbouring frames of different colours start new shots.
constexpr Rgb kRed{220, 20, 20}, kGreen{20, 220, 20}, kBlue{20, 20, 220};

// Writes one PNG per colour as 000.png, 001.png, ... and returns the paths.
std::vector<fs::path> frames(const TempDir& t, const std::vector<Rgb>& colours, const std::string& sub = "frames") {
  std::vector<fs::path> out;
  for (size_t i = 0; i < colours.size(); ++i) {
    std::string name = std::to_string(i);
    // Pads the index to three digits so names sort in sample order: 7 becomes 007.png and 42
    // becomes 042.png. From 1000 on the name is left unpadded.
    name = std::string(3 - std::min<size_t>(3, name.size()), '0') + name + ".png";
    out.push_back(t / sub / name);
    write_bytes(out.back(), solid_png(colours[i][0], colours[i][1], colours[i][2]));
  }
  return out;
}

// Runs select with the path count as the declared count and "basis" as the duration basis. It
// passes bound as the duplicate Hamming bound and a shot penalty of 0.15, which the JSON test
// shows as duration_basis, duplicate_hamming and shot_penalty.
std::expected<video::Keyframes, media::MediaError> run(const std::vector<fs::path>& paths, double fps = 1.0,
                                                       double duration = -1.0, uint32_t bound = 4) {
  // A negative duration means one sampling interval per frame: 8 frames at 1 fps give 8 s, and 4
  // frames at 2 fps give 2 s.
  if (duration < 0) duration = double(paths.size()) / fps;
  return video::select(paths, paths.size(), "basis", bound, fps, duration, 0.15);
}

// Sample indices of the keyframes, in result order. A shot's keyframe field indexes this list, not
// the samples.
std::vector<uint64_t> samples(const video::Keyframes& k) {
  std::vector<uint64_t> out;
  for (const auto& f : k.keyframes) out.push_back(f.sample);
  return out;
}

// (start, end, keyframe) of every shot.
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> shots(const video::Keyframes& k) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  for (const auto& s : k.shots) out.emplace_back(s.start_sample, s.end_sample, s.keyframe);
  return out;
}

// A shot [start, end) picks its earlier middle sample, (start + end - 1) / 2: [0, 4) gives 1, [4,
// 7) gives 5 and [7, 8) gives 7. In the last case the third shot's middle, sample 7, is a red file
// like sample 1, so that shot points at keyframe 0 and only two keyframes remain.
TEST(VideoSelect, ShotsAndKeyframes) {
  struct Case {
    const char* name;
    std::vector<Rgb> colours;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> shots;
    std::vector<uint64_t> keyframes;
  };
  const Case cases[] = {
      {"one frame", {kRed}, {{0, 1, 0}}, {0}},
      {"identical frames: one shot, middle frame", {kRed, kRed, kRed, kRed, kRed}, {{0, 5, 0}}, {2}},
      {"even shot takes the earlier middle", {kRed, kRed, kRed, kRed, kGreen, kGreen, kGreen, kBlue},
       {{0, 4, 0}, {4, 7, 1}, {7, 8, 2}}, {1, 5, 7}},
      {"a shot whose middle repeats an earlier file shares its keyframe",
       {kRed, kRed, kRed, kGreen, kGreen, kGreen, kRed, kRed, kRed},
       {{0, 3, 0}, {3, 6, 1}, {6, 9, 0}}, {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its frames to a fresh directory, so paths never collide between cases.
    TempDir t;
    auto r = run(frames(t, c.colours));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(shots(*r), c.shots);
    EXPECT_EQ(samples(*r), c.keyframes);
    // samples counts every frame read, not only the keyframes.
    EXPECT_EQ(r->samples, c.colours.size());
  }
}

TEST(VideoSelect, TimesComeFromTheSamplingGrid) {
  TempDir t;
  // Eleven frames of a 10.5 s video at 1 fps: the last shot ends at the duration.
  std::vector<Rgb> colours(6, kRed);
  // Samples 0 to 5 are red and 6 to 10 are blue, so the boundary falls at sample 6, which is 6.0 s
  // at 1 fps.
  colours.resize(11, kBlue);
  auto r = run(frames(t, colours), 1.0, 10.5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->shots[0].end_seconds, 6.0);
  EXPECT_EQ(r->shots[1].start_seconds, 6.0);
  EXPECT_EQ(r->shots[1].end_seconds, 10.5);
  // The blue shot [6, 11) keeps middle sample (6 + 10) / 2 = 8, stamped 8 / 1 fps = 8.0 s.
  EXPECT_EQ(r->keyframes[1].timestamp_seconds, 8.0);
  // At 2 fps a one-frame run ends at min(0.5, duration).
  auto one = run(frames(t, {kRed}, "one"), 2.0, 0.3);
  ASSERT_TRUE(one);
  // The grid end of 1 / 2 fps = 0.5 s exceeds the 0.3 s duration, so the duration wins. The
  // keyframe at sample 0 stays at 0.0 s.
  EXPECT_EQ(one->shots[0].end_seconds, 0.3);
  EXPECT_EQ(one->keyframes[0].timestamp_seconds, 0.0);
}

// A 32 x 32 grid of 8 x 8 blocks at levels 32 k + 8 + shift (k from 1 to 5,
// fixed per block): a strong structure whose perceptual hashes do not move
// when every level shifts alike, while the histogram bins move only when the
// shift crosses a multiple of 32.
std::vector<uint8_t> blocks(uint8_t shift) {
  // Level index k per 8 x 8 block, row-major over the 4 x 4 grid of blocks. The largest value is
  // 32 * 5 + 8 + 32 = 200, so no shift used here wraps.
  static constexpr uint8_t kLevels[16] = {1, 4, 2, 5, 3, 1, 5, 2, 4, 4, 1, 3, 2, 5, 1, 3};
  image::RgbImage img(32, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        img.data[(size_t(y) * 32 + x) * 3 + c] = uint8_t(32 * kLevels[(y / 8) * 4 + x / 8] + 8 + shift);
  return *image::encode_png(img);
}

// The files are two structure frames, two red frames and two copies of the case's last image,
// giving shots [0, 2), [2, 4) and [4, 6) with earlier middles 0, 2 and 4. The red pair between
// them keeps the copies out of the first shot, so any shared keyframe must come from duplicate
// detection.
TEST(VideoSelect, DuplicatesNeedHashesAndHistograms) {
  TempDir t;
  // Shifts 0 and 4 differ in bytes but share hashes and histogram bins;
  // shift 32 has hashes within the bound of 4 but
  // other histogram bins.
  const auto hashes_of = [](const std::vector<uint8_t>& png) {
    return general::hashing::hash(*general::input::decode(png));
  };
  // These preconditions pin the hash behaviour the cases rely on, so a change in hashing fails
  // here rather than as a wrong keyframe list below.
  ASSERT_EQ(hashes_of(blocks(0)), hashes_of(blocks(4)));
  const auto far = hashes_of(blocks(32)), near = hashes_of(blocks(0));
  ASSERT_LE(general::hashing::distance(far.phash, near.phash), 4);
  ASSERT_LE(general::hashing::distance(far.dhash, near.dhash), 4);
  const auto red = solid_png(kRed[0], kRed[1], kRed[2], 32, 32);
  struct Case {
    const char* name;
    std::vector<uint8_t> last;
    uint32_t bound;
    std::vector<uint64_t> keyframes;
  };
  const Case cases[] = {
      {"near copy merges", blocks(4), 4, {0, 2}},
      {"near copy merges with bound 0 when hashes are equal", blocks(4), 0, {0, 2}},
      {"equal hashes, histograms apart", blocks(32), 4, {0, 2, 4}},
  };
  // Each case gets its own numbered directory under the same TempDir.
  int dir = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = t / std::to_string(dir++);
    const std::vector<std::vector<uint8_t>> files = {blocks(0), blocks(0), red, red, c.last, c.last};
    std::vector<fs::path> paths;
    for (size_t i = 0; i < files.size(); ++i) {
      paths.push_back(d / (std::to_string(i) + ".png"));
      write_bytes(paths.back(), files[i]);
    }
    auto r = run(paths, 1.0, -1.0, c.bound);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->shots.size(), 3u);
    EXPECT_EQ(samples(*r), c.keyframes);
  }
}

// Distinct solid colours, each in other histogram bins than the previous one
// in at least two channels, so that no two neighbours share a shot.
std::vector<Rgb> palette(size_t n) {
  std::vector<Rgb> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(Rgb{uint8_t((i % 8) * 32 + 16), uint8_t(((i + i / 8) % 8) * 32 + 16), uint8_t((i / 64) * 32 + 16)});
  return out;
}

// True when at least two of the three channels lie in different 32-wide bins. The bool additions
// count the differing channels.
bool apart(const Rgb& a, const Rgb& b) {
  return ((a[0] >> 5) != (b[0] >> 5)) + ((a[1] >> 5) != (b[1] >> 5)) + ((a[2] >> 5) != (b[2] >> 5)) >= 2;
}

TEST(VideoSelect, AtMostSixtyFourKeyframes) {
  TempDir t;
  const auto many = palette(65);
  ASSERT_EQ(many.size(), 65u);
  // 65 one-frame shots of 65 different colours need 65 keyframes, one past the limit, so select
  // refuses with the error below.
  auto too_many = run(frames(t, many, "many"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), media::MediaError::make("invalid_video_input",
                                                      "more than 64 unique keyframes; increase shot penalty"));
  // 70 one-frame shots whose frames repeat only 64 distinct files.
  std::vector<Rgb> colours = palette(64);
  // Appends palette colours in order, skipping any too close to the current last frame. With this
  // palette, entries 0 to 5 are appended, giving 70 frames. The repeats are solid frames of
  // colours already used, so their shots reuse existing keyframes.
  for (size_t i = 0; colours.size() < 70; ++i) {
    const Rgb c = colours[i];
    if (apart(c, colours.back())) colours.push_back(c);
  }
  auto repeated = run(frames(t, colours, "repeated"));
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  // The limit applies to distinct keyframes, not to shots.
  EXPECT_EQ(repeated->shots.size(), 70u);
  EXPECT_EQ(repeated->keyframes.size(), 64u);
}

TEST(VideoSelect, Refusals) {
  TempDir t;
  const auto good = frames(t, {kRed});
  write_text(t / "bad.png", "not an image");
  // A frame that became a link after the listing is not followed.
  fs::create_symlink(good[0], t / "link.png");
  // 301 paths to a file that does not exist. Getting the count error rather than an open error
  // shows the count is checked before any frame is read.
  const std::vector<fs::path> missing(301, t / "absent.png");
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    size_t n;
    std::string code;
    std::string prefix;
  };
  const Case cases[] = {
      {"no frames", {}, 0, "invalid_video_input", "declare 1..300 sampled frames"},
      {"301 frames, refused before any read", missing, 301, "invalid_video_input", "declare 1..300 sampled frames"},
      {"missing frame", {t / "absent.png"}, 1, "invalid_media_input", "opening image input: "},
      {"undecodable frame", {good[0], t / "bad.png"}, 2, "invalid_media_input", "invalid configuration: "},
      {"linked frame", {good[0], t / "link.png"}, 2, "invalid_media_input", "opening image input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls select directly so the declared count n can differ from the path list.
    auto r = video::select(c.paths, c.n, "basis", 4, 1.0, 1.0, 0.15);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    // rfind from position 0 only matches at the start, so this checks the message prefix.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

TEST(VideoSelect, JsonFormAndFramesDigest) {
  TempDir t;
  const auto paths = frames(t, {kRed, kRed, kGreen, kGreen});
  // Four frames at 2 fps over 2 s give shots [0, 2) and [2, 4), with keyframes at samples 0 and 2
  // stamped 0.0 and 1.0 s.
  auto r = run(paths, 2.0, 2.0);
  ASSERT_TRUE(r);
  // The frames digest is rebuilt as the digest of a compact JSON array of each file's digest, in
  // sample order and with no spaces.
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    auto bytes = general::input::bytes(paths[i], 1 << 20);
    ASSERT_TRUE(bytes);
    list += (i ? ",\"" : "\"") + localized::digest(std::span<const uint8_t>(*bytes)) + "\"";
  }
  list += "]";
  const std::string frames_sha = localized::digest(std::string_view(list));
  // The keyframe digests are read from the result, so this test checks the layout and the frames
  // digest, not the per-keyframe digests.
  const std::string red_sha = r->keyframes[0].sha256;
  const std::string green_sha = r->keyframes[1].sha256;
  const std::string expected =
      "{\"duration_basis\":\"basis\",\"duration_seconds\":2.0,\"keyframes\":["
      "{\"path\":\"" + paths[0].string() + "\",\"sample\":0,\"sha256\":\"" + red_sha + "\",\"timestamp_seconds\":0.0},"
      "{\"path\":\"" + paths[2].string() + "\",\"sample\":2,\"sha256\":\"" + green_sha + "\",\"timestamp_seconds\":1.0}],"
      "\"provenance\":{\"algorithm\":\"RGB-histogram-SSE-onset-DP/1\",\"duplicate_hamming\":4,"
      "\"duplicates\":\"pHash+dHash candidate, histogram verification\",\"limitations\":["
      "\"fast shots between samples may be missed\","
      "\"histogram-only shot boundaries are content-dependent and uncalibrated\","
      "\"same-colour shots can be merged; per-keyframe analysis sees decoded sample resolution\"],"
      "\"sampled_frames_sha256\":\"" + frames_sha + "\",\"shot_penalty\":0.15,"
      "\"timestamp_basis\":\"normalized fps sampling grid; source timestamps not inferred from filenames\"},"
      "\"sample_fps\":2.0,\"samples\":4,\"schema\":\"quorvex-keyframes.v1\",\"shots\":["
      "{\"end_sample\":2,\"end_seconds\":1.0,\"keyframe\":0,\"start_sample\":0,\"start_seconds\":0.0},"
      "{\"end_sample\":4,\"end_seconds\":2.0,\"keyframe\":1,\"start_sample\":2,\"start_seconds\":1.0}]}";
  // In the expected text, keys appear in sorted order at every level and whole-number doubles keep
  // a .0.
  EXPECT_EQ(json::write_compact(video::to_value(*r)), expected);
}

TEST(VideoSelect, HistogramAndCosts) {
  // A solid colour fills one bin per channel with a third each.
  auto red = general::input::decode(solid_png(255, 0, 100, 7, 90));
  ASSERT_TRUE(red);
  const auto h = video::histogram(*red);
  std::array<double, 24> expected{};
  expected[7] = expected[8] = expected[16 + 3] = 4096.0 / 12288.0;
  for (size_t k = 0; k < 24; ++k) EXPECT_NEAR(h[k], expected[k], 1e-12) << k;
  // Transparent pixels are seen over white.
  image::RgbaImage clear(4, 4);
  // The test treats a default RgbaImage as transparent. Seen over white, every channel lands in
  // its top bin, 7, 15 or 23.
  const auto white = video::histogram(clear);
  EXPECT_NEAR(white[7] + white[15] + white[23], 1.0, 1e-12);

  // Costs are the squared deviations from the segment mean, never negative.
  const std::array<double, 24> a = expected;
  std::array<double, 24> b{};
  b[0] = b[8] = b[16] = 1.0 / 3.0;
  const std::vector<std::array<double, 24>> hs = {a, a, b};
  // c[i][j] is the cost of frames i up to j - 1, so three histograms give a 3 x 4 table. Segments
  // of identical frames cost 0.
  const auto c = video::segment_costs(hs);
  ASSERT_EQ(c.size(), 3u);
  ASSERT_EQ(c[0].size(), 4u);
  EXPECT_EQ(c[0][1], 0.0);
  EXPECT_EQ(c[0][2], 0.0);
  // a, a, b: the distance |a - b|^2 = 4 * (1/3)^2 spread as 2/3 of it.
  EXPECT_NEAR(c[0][3], 2.0 / 3.0 * 4.0 / 9.0, 1e-12);
  // For a and b alone the mean sits halfway, so each deviates by half the distance: 2 * (1/4) *
  // 4/9 = 1/2 of 4/9.
  EXPECT_NEAR(c[1][3], 1.0 / 2.0 * 4.0 / 9.0, 1e-12);
}

TEST(VideoDirectory, FramesAreListedAndSampled) {
  TempDir t;
  // Five frames go in d/sub and one in d. The later notes.txt is skipped by the listing.
  frames(t, {kRed, kRed, kRed, kBlue, kBlue}, "d/sub");
  frames(t, {kGreen}, "d");
  write_text(t / "d/notes.txt", "ignored");
  // The options are fps, shot penalty and duplicate Hamming bound, in that order, as the invalid
  // values in OptionsAreCheckedFirst show.
  auto r = video::from_directory(t / "d", {2.0, 0.15, 4});
  ASSERT_TRUE(r) << r.error().to_string();
  // Sorted by path: d/000.png (green) before d/sub/...
  EXPECT_EQ(r->samples, 6u);
  EXPECT_EQ(r->duration_basis, "pre-extracted directory sampling grid");
  // Six frames at 2 fps give 6 / 2 = 3.0 s.
  EXPECT_EQ(r->duration_seconds, 3.0);
  EXPECT_EQ(r->sample_fps, 2.0);
  // In sorted order the colours are green, red, red, red, blue, blue. Shots [0, 1), [1, 4) and [4,
  // 6) keep earlier middles 0, 2 and 4.
  EXPECT_EQ(samples(*r), (std::vector<uint64_t>{0, 2, 4}));
  // Frames taken from a directory leave no decoder entry in the provenance.
  EXPECT_EQ(r->provenance.find("decoder"), nullptr);

  // A symlink anywhere in the listing refuses the whole directory, even one pointing at a frame
  // inside it.
  fs::create_symlink(t / "d/000.png", t / "d/link.png");
  auto linked = video::from_directory(t / "d", {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), media::MediaError::make("invalid_media_input", "invalid configuration: symlinks are not followed"));
  // A missing path fails as not being a directory.
  auto empty = video::from_directory(t / "empty-missing", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), media::MediaError::make("invalid_media_input", "invalid configuration: input must be a directory"));
  fs::create_directories(t / "nothing");
  // An empty directory reaches the frame-count check with zero frames.
  auto none = video::from_directory(t / "nothing", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), media::MediaError::make("invalid_video_input", "declare 1..300 sampled frames"));
}

TEST(VideoDirectory, OptionsAreCheckedFirst) {
  const double nan = std::nan("");
  // Each entry breaks exactly one option: fps of 0.09 or 10.01, penalty 0 or 10.5, NaN in either,
  // or a Hamming bound of 17.
  const video::SamplingOptions bad[] = {
      {0.09, 0.15, 4}, {10.01, 0.15, 4}, {nan, 0.15, 4}, {1.0, 0.0, 4}, {1.0, 10.5, 4}, {1.0, nan, 4}, {1.0, 0.15, 17},
  };
  for (const auto& o : bad) {
    // The path does not exist, yet every case reports the options error, so options are checked
    // before the directory.
    auto r = video::from_directory("/nonexistent", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), media::MediaError::make("invalid_media_options", "invalid video fps, penalty or hash threshold"));
  }
}

TEST(VideoInput, IsVideo) {
  TempDir t;
  // A directory named like an image counts as video input, as does a symlink to it.
  fs::create_directories(t / "frames.png");
  fs::create_symlink(t / "frames.png", t / "dirlink");
  // Only the listed container extensions count, in any letter case. .mpeg does not count, nor does
  // a bare name, a name that is only an extension, or a last extension that is not a video one. A
  // URL ending .mp4 counts.
  const std::pair<fs::path, bool> cases[] = {
      {"clip.mp4", true},   {"clip.MP4", true},        {"clip.WebM", true},   {"a.mov", true},
      {"a.mkv", true},      {"a.avi", true},           {"a.m4v", true},       {"clip.mpeg", false},
      {"clip.png", false},  {"clip", false},           {".mp4", false},       {"clip.mp4.txt", false},
      {"clip.\xff", false}, {t / "frames.png", true},  {t / "dirlink", true}, {"https://host/a.mp4", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(video::is_video(path), want) << path;
}

}  // namespace
