// The path entry of the media analyzer on the video road: frame directories
// and video files become one record about the whole input, with a record per
// keyframe, and the temporary frames are gone afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "batch/native.hpp"
#include "dezu7/models.hpp"
#include "general/input.hpp"
#include "media/mod.hpp"
#include "media/video/video.hpp"
#include "video_support.hpp"

namespace {

using namespace quorvex;
using namespace quorvex::testing;
using media::MediaError;

// Each call builds a fresh analyzer from the CpuLite profile, so no state carries over between
// analyses inside one test.
std::shared_ptr<const media::Analyzer> analyzer() { return *media::Analyzer::create(media::Profile::CpuLite, {}, false); }

// Points TMPDIR at a directory of the test, so that leftovers can be counted.
class VideoRoad : public ::testing::Test {
 protected:
  // Root of every file the test writes; the frames, clips and the private temporary directory all
  // live under it.
  TempDir t;
  // Private temporary directory that TMPDIR points at while a test runs, so anything the analyzer
  // leaves there can be counted.
  fs::path tmp = t / "tmp";
  // The TMPDIR value found before SetUp, if there was one; TearDown needs it to put the
  // environment back.
  std::optional<std::string> old_tmp;
  void SetUp() override {
    fs::create_directories(tmp);
    // The old value has to be read before setenv overwrites it, or TearDown could not restore it.
    if (const char* v = std::getenv("TMPDIR")) old_tmp = v;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Restores TMPDIR, or removes it when it was unset before, so later tests in the process see the
  // original environment.
  void TearDown() override {
    if (old_tmp)
      ::setenv("TMPDIR", old_tmp->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Checked after every analysis, successful or not: the private TMPDIR must be empty and
  // children() must report nothing.
  void expect_clean() {
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_TRUE(children().empty());
  }
  // Converts a record to JSON so that its sections can be looked up by name, as the report would
  // show them.
  static json::Value value(const media::Record& r) { return json::to_value(r); }
};

// Three identical frames give a duration of 3.0 seconds at the 1.0 sample rate, and only one
// keyframe.
TEST_F(VideoRoad, DirectoryOfIdenticalFrames) {
  for (const char* name : {"a.png", "b.png", "c.png"}) write_bytes(t / "frames" / name, solid_png(30, 90, 200));
  auto r = analyzer()->analyze_media((t / "frames").string(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  const json::Value record = value(*r);
  const json::Value& identity = *record.find("identity")->find("data");
  EXPECT_EQ(identity.find("kind")->as_string(), "video");
  EXPECT_EQ(identity.find("dimensions")->kind(), json::Kind::Null);
  EXPECT_EQ(identity.find("duration_seconds")->as_double(), 3.0);
  EXPECT_EQ(identity.find("directory_hash_basis")->as_string(), "ordered sampled encoded hashes plus declared sample rate");
  const json::Value& video = *record.find("video");
  const json::Value& summary = *video.find("data")->find("summary");
  const std::string frames_sha = summary.find("provenance")->find("sampled_frames_sha256")->as_string();
  // The directory's identity hash is the digest of compact JSON holding only the sample rate and
  // the sampled-frames hash, so frame file names never reach it.
  EXPECT_EQ(identity.find("sha256")->as_string(),
            dezu7::models::digest("{\"sample_fps\":1.0,\"sampled_frames_sha256\":\"" + frames_sha + "\"}"));
  // On a video record each per-image section is skipped and points to the per-keyframe records
  // instead.
  for (const char* s : {"metadata", "quality", "focal", "text", "fingerprints", "embeddings", "description"}) {
    SCOPED_TRACE(s);
    const json::Value& sec = *record.find(s);
    EXPECT_EQ(sec.find("status")->as_string(), "skipped");
    EXPECT_EQ(sec.find("reason")->as_string(), "see video.keyframe_records");
    EXPECT_EQ(sec.find("provenance")->find("id")->as_string(), "per-keyframe-analysis");
  }
  EXPECT_EQ(video.find("status")->as_string(), "ok");
  EXPECT_EQ(video.find("provenance")->find("id")->as_string(), "RGB-histogram-SSE-onset-DP");
  const json::Value& keyframes = *summary.find("keyframes");
  // With sample_fps 1.0, the single keyframe at sample 1 also has timestamp 1.0, and its path is
  // "keyframe:1".
  ASSERT_EQ(keyframes.as_array().size(), 1u);
  EXPECT_EQ(keyframes.as_array()[0].find("sample")->as_u64(), 1u);
  EXPECT_EQ(keyframes.as_array()[0].find("path")->as_string(), "keyframe:1");
  const json::Value& entries = *video.find("data")->find("keyframe_records");
  ASSERT_EQ(entries.as_array().size(), 1u);
  const json::Value& inner = *entries.as_array()[0].find("record");
  // Ties each keyframe record to its summary entry: both carry the same sha256.
  EXPECT_EQ(inner.find("identity")->find("data")->find("sha256")->as_string(),
            keyframes.as_array()[0].find("sha256")->as_string());
  EXPECT_EQ(inner.find("quality")->find("status")->as_string(), "ok");
  EXPECT_EQ(entries.as_array()[0].find("timestamp_seconds")->as_double(), 1.0);
  expect_clean();
}

TEST_F(VideoRoad, DirectoryDigestFollowsOrderNotNames) {
  // Returns an empty string when analysis fails, so the comparisons below still run and show the
  // failure.
  const auto digest_of = [&](const fs::path& dir) {
    auto r = analyzer()->analyze_media(dir.string(), {});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->identity.data.find("sha256")->as_string() : std::string();
  };
  const auto red = solid_png(200, 0, 0), blue = solid_png(0, 0, 200);
  write_bytes(t / "one/1.png", red);
  write_bytes(t / "one/2.png", blue);
  write_bytes(t / "renamed/x.png", red);
  write_bytes(t / "renamed/y.png", blue);
  write_bytes(t / "reordered/1.png", blue);
  write_bytes(t / "reordered/2.png", red);
  // "renamed" holds the same frames as "one" under other names and must give the same digest;
  // "reordered" swaps the contents and must give a different one.
  const std::string one = digest_of(t / "one");
  EXPECT_EQ(digest_of(t / "renamed"), one);
  EXPECT_NE(digest_of(t / "reordered"), one);
  expect_clean();
}

TEST_F(VideoRoad, StrictModeSeesEachKeyframe) {
  write_bytes(t / "frames/a.png", solid_png(9, 9, 9));
  // A description is asked for and cannot be made: each keyframe's record
  // holds a failed section, which strict mode refuses inside the keyframe's
  // own analysis; without strict mode the video record's own sections pass.
  auto strict = media::Options::from_text(R"({"strict": true, "description": true})");
  auto lenient = media::Options::from_text(R"({"description": true})");
  ASSERT_TRUE(strict && lenient);
  // In strict mode the failed description inside the keyframe's analysis fails the whole input.
  auto refused = analyzer()->analyze_media((t / "frames").string(), *strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MediaError::make("media_section_failed", "strict analysis rejected a failed section"));
  auto r = analyzer()->analyze_media((t / "frames").string(), *lenient);
  ASSERT_TRUE(r) << r.error().to_string();
  // In lenient mode the video record's own description is skipped, while the keyframe record keeps
  // its failed description.
  EXPECT_EQ(r->description.status, media::Status::skipped);
  const json::Value& inner = *r->video.data.find("keyframe_records")->as_array()[0].find("record");
  EXPECT_EQ(inner.find("description")->find("status")->as_string(), "failed");
  expect_clean();
}

TEST_F(VideoRoad, ErrorsLeaveNothingBehind) {
  write_bytes(t / "frames/a.png", solid_png(1, 2, 3));
  // One undecodable frame makes the whole "frames" directory invalid, even though a.png is valid.
  write_text(t / "frames/b.png", "broken");
  write_bytes(t / "good/a.png", solid_png(1, 2, 3));
  fs::create_directories(t / "empty");
  write_text(t / "clip.mp4", "x");
  struct Case {
    fs::path path;
    media::Options options;
    std::string code;
  };
  // An output size containing a zero is refused as invalid options, even for a good directory.
  media::Options zero_size;
  zero_size.output_sizes.push_back({0, 4});
  const Case cases[] = {
      {t / "frames", {}, "invalid_media_input"},
      {t / "empty", {}, "invalid_video_input"},
      {t / "missing.mp4", {}, "invalid_video_input"},
      {t / "good", zero_size, "invalid_media_options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = analyzer()->analyze_media(c.path.string(), c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    expect_clean();
  }
  {
    // While ScopedPath holds no value, the one-byte clip.mp4 is reported as
    // video_decode_unavailable.
    ScopedPath none(std::nullopt);
    auto r = analyzer()->analyze_media((t / "clip.mp4").string(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "video_decode_unavailable");
  }
  // Web addresses never take the video road; an upper-case scheme is a file name.
  EXPECT_EQ(analyzer()->analyze_media("https://example.com/a.mp4", {}).error().code, "media_fetch_unavailable");
  EXPECT_EQ(analyzer()->analyze_media("HTTPS://example.com/a.mp4", {}).error().code, "invalid_video_input");
  expect_clean();
}

TEST_F(VideoRoad, VideoFileAndTheBatchSection) {
  const fs::path clip = t / "clip.mp4";
  // Two 2-second, 5 fps inputs of 96x64 are joined into a 4-second clip: a test pattern, then
  // solid green, giving the two keyframes expected below.
  const std::string cmd =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=5:duration=2 "
      "-f lavfi -i color=c=green:size=96x64:rate=5:duration=2 "
      "-filter_complex '[0:v][1:v]concat=n=2:v=1:a=0[v]' -map '[v]' -c:v mpeg4 -q:v 2 '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = analyzer()->analyze_media(clip.string(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  const json::Value& identity = r->identity.data;
  // For a video file, the identity hash is the hash of the file's bytes, read with a 1 << 30 byte
  // limit; the decoder's source_sha256 repeats it.
  EXPECT_EQ(identity.find("sha256")->as_string(), *general::input::sha256(clip, 1 << 30));
  EXPECT_EQ(identity.find("sha256")->as_string(),
            r->video.data.find("summary")->find("provenance")->find("decoder")->find("source_sha256")->as_string());
  EXPECT_EQ(json::write_compact(*identity.find("dimensions")), "[{\"height\":64,\"width\":96}]");
  EXPECT_EQ(identity.find("duration_seconds")->as_double(), 4.0);
  const auto& keyframes = r->video.data.find("summary")->find("keyframes")->as_array();
  ASSERT_EQ(keyframes.size(), 2u);
  // Keyframe paths take the form "keyframe:<sample>", using the keyframe's own sample number.
  EXPECT_EQ(keyframes[0].find("path")->as_string(), "keyframe:" + std::to_string(keyframes[0].find("sample")->as_u64()));
  expect_clean();

  // The batch's analyze-media section takes the same road.
  auto section = batch::native::run_analyze_media_section(*analyzer(), {"analyze-media", clip.string(), "--json"});
  ASSERT_TRUE(section) << section.error().to_string();
  EXPECT_EQ(section->value.find("identity")->find("data")->find("kind")->as_string(), "video");
  auto missing = batch::native::run_analyze_media_section(*analyzer(), {"analyze-media", (t / "gone.mkv").string()});
  ASSERT_FALSE(missing);
  // A missing file reaches the batch section as an invalid-configuration error wrapping
  // invalid_video_input.
  EXPECT_EQ(missing.error().to_string(), "invalid configuration: invalid_video_input: video path unavailable");
  expect_clean();
}

}  // namespace
