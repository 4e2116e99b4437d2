// The child-process runner and the decoding of video files, with small fake
// tool scripts on PATH and with the real ffmpeg and ffprobe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "general/input.hpp"
#include "media/video/video.hpp"
#include "video_support.hpp"

namespace {

using namespace quorvex;
using namespace quorvex::testing;
namespace video = media::video;
using media::MediaError;
using namespace std::chrono_literals;

// Tests the child-process runner `video::external` and the video decoder `video::decoded`, first
// with `/bin/sh` snippets, then with fake `ffprobe` and `ffmpeg` scripts, then with the real tools
// on a generated clip. The runner cases pin down its limits: a 1048576-byte cap on each output
// stream, a deadline, killing the child's process group, and an empty, non-inherited stdin.
// `FakeTools` writes shell scripts into a private `bin` directory that `decode()` puts on PATH,
// and each script records its argument vector to a file, so tests can check the exact command
// lines. `RealTools` builds one 9-second, three-scene clip per suite and checks shot and keyframe
// detection, concurrency and refused inputs. Almost every test ends with `expect_no_children()`,
// so no result may leave an unreaped child.
const MediaError kFailed = MediaError::make("video_decode_failed", "external decoder failed; no stderr or input URL logged");
// Shared by the deadline cases and the stderr-over-the-cap cases; an oversized stdout gets
// `kOutputLimit` instead.
const MediaError kBounds = MediaError::make("video_decode_failed", "external decoder deadline/output limit");
const MediaError kOutputLimit = MediaError::make("video_decode_failed", "decoder output limit");

// Runs a shell snippet through the runner.
std::expected<std::string, MediaError> sh(const std::string& script, const video::RunLimits& limits = {}) {
  // `argv[0]` is "sh" and the whole snippet is the single `-c` argument, so `$$` in a snippet is
  // the child's own pid.
  return video::external(video::Command{"/bin/sh", {"sh", "-c", script}}, limits);
}

// Waits for the children of this process to be gone; the runner reaps its
// own, so any child left behind is a leak.
void expect_no_children() { EXPECT_TRUE(children().empty()); }

// Every case runs twice, once with default limits and once with a 200 ms poll, and must give the
// same result both times.
TEST(VideoExternal, OutcomesOfAChild) {
  struct Case {
    const char* name;
    std::string script;
    std::expected<std::string, MediaError> want;
  };
  // The cap is 1048576 bytes per stream: exactly that many bytes pass, one more fails. Stderr is
  // dropped on success, and stdout comes back byte for byte, embedded NULs included ("a\0b" has
  // length 3).
  const Case cases[] = {
      {"stdout returned", "printf 'a\\0b'; echo noise >&2", std::string("a\0b", 3)},
      {"stdin is empty, not inherited", "cat", std::string()},
      {"exactly the cap on stdout", "head -c 1048576 /dev/zero", std::string(1048576, '\0')},
      {"exactly the cap on stderr", "head -c 1048576 /dev/zero >&2; echo ok", std::string("ok\n")},
      {"non-zero exit", "echo out; exit 3", std::unexpected(kFailed)},
      {"death by signal", "kill -9 $$", std::unexpected(kFailed)},
      // Past a cap, the message is the same whether a poll finds the child
      // still running or finds it exited, and whatever its exit status.
      {"stdout over the cap, then exit", "head -c 1048577 /dev/zero", std::unexpected(kOutputLimit)},
      {"stdout over the cap, then a failing exit", "head -c 1048577 /dev/zero; exit 3", std::unexpected(kOutputLimit)},
      {"stdout over the cap, still running", "head -c 1048577 /dev/zero; exec sleep 60", std::unexpected(kOutputLimit)},
      {"stderr over the cap, then exit", "head -c 1048577 /dev/zero >&2", std::unexpected(kBounds)},
      {"stderr over the cap, then a failing exit", "head -c 1048577 /dev/zero >&2; exit 3", std::unexpected(kBounds)},
      {"stderr over the cap, still running", "head -c 1048577 /dev/zero >&2; exec sleep 60", std::unexpected(kBounds)},
  };
  // A long poll makes the look after the child's exit the one that sees its
  // output, most of the time; the result may not depend on which look it is.
  video::RunLimits slow_poll;
  slow_poll.poll = 200ms;
  for (const video::RunLimits& limits : {video::RunLimits{}, slow_poll}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(sh(c.script, limits), c.want);
      expect_no_children();
    }
  }
}

// `exec` replaces the shell with `sleep`, so the deadline has to kill the direct child itself.
TEST(VideoExternal, DeadlineKillsTheChild) {
  video::RunLimits limits;
  limits.deadline = 300ms;
  EXPECT_EQ(sh("exec sleep 60", limits), std::unexpected(kBounds));
  expect_no_children();
}

// Whether `pid` ends within `bound` (a zombie has ended).
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  // A pidfd becomes readable once the process has terminated, which includes being a zombie. If
  // `pidfd_open` fails with ESRCH the pid is already gone and counts as ended; any other error
  // counts as not ended.
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    // An EINTR restarts the poll with the full bound, so the total wait can exceed `bound`. `rc ==
    // 1` means the pidfd is readable; 0 is a timeout.
    rc = ::poll(&p, 1, int(bound.count()));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 1;
}

TEST(VideoExternal, AKilledChildTakesWhatItStartedWithIt) {
  TempDir t;
  const fs::path pid_file = t / "grandchild";
  // The flood on standard error comes after the grandchild's number is
  // written, so the kill always finds both.
  const auto r = sh("sleep 3600 & echo $! > '" + pid_file.string() + "'; head -c 1048577 /dev/zero >&2; wait");
  EXPECT_EQ(r, std::unexpected(kBounds));
  expect_no_children();
  // Read only after the runner returns, when the file is complete.
  const pid_t grandchild = pid_t(std::stol(read_text(pid_file)));
  // Killed with its group (reaped by whoever adopted it); the bound is only
  // there so that a failure does not wait for the hour.
  EXPECT_TRUE(ends_within(grandchild, 120s));
}

TEST(VideoExternal, ProgramThatCannotStart) {
  TempDir t;
  write_text(t / "noexec", "#!/bin/sh\n");
  const MediaError unavailable = MediaError::make(
      "video_decode_unavailable",
      "external ffmpeg/ffprobe unavailable; fix: brew install ffmpeg dav1d; or supply pre-extracted frame directory");
  // A missing path, a script written with `write_text` rather than `write_script`, and a directory
  // all fail to start and give the same `video_decode_unavailable` error.
  for (const fs::path& program : {t / "absent", t / "noexec", t.path()}) {
    EXPECT_EQ(video::external(video::Command{program, {"x"}}), std::unexpected(unavailable)) << program;
  }
}

TEST(VideoExternal, NoDescriptorLeaksIntoTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Descriptors 0 to 2 are always present in the child, so the probe needs one above them.
  ASSERT_GE(fd, 3);
  // `/proc/$$/fd/N` is checked from inside the child shell, so it reports the child's own
  // descriptor table.
  const auto r = sh("if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi");
  ::close(fd);
  EXPECT_EQ(r, std::string("closed\n"));
}

// ---------------------------------------------------------------------------
// decoded() with fake tools.

constexpr const char* kProbeOk =
    R"({"streams":[{"width":32,"height":24}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"3.5"}})";

// `decode()` runs the decoder against these paths with `bin` on PATH. Individual tests swap the
// scripts with `probe()` and `sampler()` and read what they received with `args()`.
class FakeTools : public ::testing::Test {
 protected:
  // Declared first so that it is built before the paths below, which are all derived from it.
  TempDir t;
  fs::path bin = t / "bin";
  fs::path frames_src = t / "src";
  fs::path out = t / "out";
  fs::path clip = t / "clip.mp4";

  void SetUp() override {
    fs::create_directories(out);
    write_text(clip, "not really a video");
    // The names 000001.png to 000003.png follow the six-digit `%06d.png` pattern that the decoder
    // passes to ffmpeg.
    for (int i = 1; i <= 3; ++i)
      write_bytes(frames_src / ("00000" + std::to_string(i) + ".png"), solid_png(uint8_t(60 * i), 10, 10));
    // By default the probe prints `kProbeOk` and the sampler only copies the frames.
    probe(std::string("printf '%s' '") + kProbeOk + "'");
    sampler("");
  }
  // The fake ffprobe runs `body`; its arguments go to probe.args.
  void probe(const std::string& body) {
    // The script sets its own PATH, so `printf`, `head` and the like resolve to system programs
    // even though `decode()` puts only `bin` on PATH. Each argument is written on its own line.
    write_script(bin / "ffprobe", "PATH=/usr/bin:/bin\nfor a; do printf '%s\\n' \"$a\"; done > '" + (t / "probe.args").string() + "'\n" + body + "\n");
  }
  // The fake ffmpeg copies the prepared frames next to its output pattern,
  // then runs `body`; its arguments go to ffmpeg.args.
  void sampler(const std::string& body) {
    write_script(bin / "ffmpeg", "PATH=/usr/bin:/bin\nfor a; do printf '%s\\n' \"$a\"; last=$a; done > '" + (t / "ffmpeg.args").string() +
                                     "'\n/bin/cp '" + frames_src.string() + "'/*.png \"${last%/*}\"/\n" + body + "\n");
  }
  std::expected<video::Keyframes, MediaError> decode(const video::SamplingOptions& o = {},
                                                     const video::RunLimits& limits = {}) {
    // Gives the decoder the fake tools in `bin`.
    ScopedPath path(bin.string());
    return video::decoded(clip, out, o, limits);
  }
  // Splits a recorded argument file on newlines, so an argument that contains a newline would come
  // back as several entries.
  std::vector<std::string> args(const char* file) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(t / file));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(FakeTools, ArgumentVectorsAndDecoderRecord) {
  fs::create_symlink(clip, t / "link.mkv");
  // The tools must receive the symlink's canonical target, "clip.mp4", not "link.mkv".
  clip = t / "link.mkv";  // followed: the tools see the canonical target
  auto r = decode();
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string target = (t / "clip.mp4").string();
  // Only the `file` protocol is allowed and the path carries a `file:` prefix, on the probe as
  // well as on the sampler.
  EXPECT_EQ(args("probe.args"),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file", "-show_entries",
                                      "format=duration,format_name:stream=width,height", "-of", "json", "file:" + target}));
  // `-f mov` is the first name in the probe's "mov,mp4,..." list. With the default options the
  // vector shows fps=1, scaling down to fit 640x640, at most 300 frames, `-n` (never overwrite),
  // and output to `out/%06d.png`.
  EXPECT_EQ(args("ffmpeg.args"),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-threads", "4", "-protocol_whitelist", "file", "-f",
                                      "mov", "-i", "file:" + target, "-an", "-sn", "-dn", "-vf",
                                      "fps=1.000000000,scale=w='min(640,iw)':h='min(640,ih)':force_original_aspect_ratio=decrease",
                                      "-frames:v", "300", "-threads", "4", "-n", (out / "%06d.png").string()}));
  EXPECT_EQ(r->duration_seconds, 3.5);
  EXPECT_EQ(r->duration_basis, "ffprobe format duration");
  // Three samples, one for each PNG the fake sampler copied.
  EXPECT_EQ(r->samples, 3u);
  const json::Value* decoder = r->provenance.find("decoder");
  ASSERT_NE(decoder, nullptr);
  auto sha = general::input::sha256(t / "clip.mp4", 1 << 20);
  ASSERT_TRUE(sha);
  // The decoder record must carry the target's SHA-256 and the streams as the probe reported them,
  // with keys in sorted order.
  EXPECT_EQ(json::write_compact(*decoder),
            "{\"binary\":\"external ffmpeg + ffprobe on PATH\",\"licence_reasoning\":\"external user-installed "
            "executable, neither linked nor distributed by Quorvex; its build licence belongs to its distributor\","
            "\"linked\":false,\"resolution_limit\":[640,640],\"source_hash_policy\":\"before/after content checks; "
            "original path passed to external decoder\",\"source_sha256\":\"" + *sha +
                "\",\"streams\":[{\"height\":24,\"width\":32}]}");
  expect_no_children();
}

TEST_F(FakeTools, SampleRateFollowsTheDuration) {
  struct Case {
    std::string duration;
    double fps;
    std::string filter_prefix;
    double rate;
  };
  // When duration times fps would exceed the frame budget, the rate is cut to 299/duration: 600 s
  // at 1 fps becomes 299/600 = 0.498333333..., printed to nine decimals. 600 s at 0.2 fps (120
  // frames) and 0.01 s at 10 fps keep the requested rate, and "+600" parses as 600.
  const Case cases[] = {
      {"600", 1.0, "fps=0.498333333,", 299.0 / 600.0},
      {"600.0", 0.2, "fps=0.200000000,", 0.2},
      {"0.01", 10.0, "fps=10.000000000,", 10.0},
      {"+600", 1.0, "fps=0.498333333,", 299.0 / 600.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    probe("printf '%s' '{\"format\":{\"format_name\":\"avi\",\"duration\":\"" + c.duration + "\"}}'");
    // Emptied each round so that frames from the previous case are not counted, and so ffmpeg's
    // `-n` finds no existing files.
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    // The first field is the requested fps.
    auto r = decode({c.fps, 0.15, 4});
    ASSERT_TRUE(r) << r.error().to_string();
    // Entry 15 is the value that follows `-vf`, and `rfind(prefix, 0) == 0` tests that it starts
    // with the prefix.
    EXPECT_EQ(args("ffmpeg.args")[15].rfind(c.filter_prefix, 0), 0u) << args("ffmpeg.args")[15];
    // Exact double equality: the rate must be computed as 299.0 / 600.0, not rounded from the
    // printed filter text.
    EXPECT_EQ(r->sample_fps, c.rate);
    // No "streams" in the probe: the decoder record holds null.
    EXPECT_EQ(r->provenance.find("decoder")->find("streams")->kind(), json::Kind::Null);
  }
}

TEST_F(FakeTools, ProbeAndSamplerFailures) {
  const MediaError no_duration = MediaError::make("invalid_video_input", "video duration unavailable");
  const MediaError range = MediaError::make("invalid_video_input", "video duration must be <=600 seconds");
  const MediaError no_container = MediaError::make("invalid_video_input", "video container format unavailable");
  const auto refused = [](std::string_view name) {
    return MediaError::make("invalid_video_input", fmt::format("video container format {} is not accepted", name));
  };
  struct Case {
    const char* name;
    std::string probe;
    std::string sampler;
    MediaError want;
  };
  // The duration must be a JSON string of a plain number. Numbers, null, "N/A", trailing text, two
  // signs and "nan(1)" count as unavailable. "inf" and "nan" parse but fail the range check, and
  // the range runs from 0.01 to 600 inclusive. The container name must be a whole accepted string:
  // "mp4" on its own is refused though "mov,mp4,..." passes, and a newline in the name is shown as
  // "?".
  const Case cases[] = {
      {"probe exits non-zero", "exit 1", "", kFailed},
      {"probe killed by a signal", "kill -KILL $$", "", kFailed},
      {"probe floods stdout", "head -c 1048577 /dev/zero", "", kOutputLimit},
      {"probe floods stderr and hangs", "head -c 1048577 /dev/zero >&2; exec sleep 60", "", kBounds},
      {"malformed probe JSON", "printf '{\"format\": '", "", MediaError::make("invalid_json", "")},
      {"duration missing", "printf '{\"format\":{\"format_name\":\"avi\"}}'", "", no_duration},
      {"no format", "printf '[]'", "", no_container},
      {"duration as a number", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":3.5}}'", "", no_duration},
      {"duration null", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":null}}'", "", no_duration},
      {"duration not a number", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"N/A\"}}'", "", no_duration},
      {"duration with trailing text", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"3.5s\"}}'", "", no_duration},
      {"duration over 600", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"600.5\"}}'", "", range},
      {"duration below 0.01", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"0.009\"}}'", "", range},
      {"duration infinite", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"inf\"}}'", "", range},
      {"duration NaN", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"nan\"}}'", "", range},
      {"duration NaN with a payload", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"nan(1)\"}}'", "", no_duration},
      {"container name missing", "printf '{\"format\":{\"duration\":\"3.5\"}}'", "", no_container},
      {"container name not a string", "printf '{\"format\":{\"format_name\":7,\"duration\":\"3.5\"}}'", "",
       no_container},
      {"a playlist", "printf '{\"format\":{\"format_name\":\"hls\",\"duration\":\"3.5\"}}'", "", refused("hls")},
      {"a concat script", "printf '{\"format\":{\"format_name\":\"concat\",\"duration\":\"3.5\"}}'", "",
       refused("concat")},
      {"an image sequence", "printf '{\"format\":{\"format_name\":\"image2\",\"duration\":\"3.5\"}}'", "",
       refused("image2")},
      {"one of the names only", "printf '{\"format\":{\"format_name\":\"mp4\",\"duration\":\"3.5\"}}'", "",
       refused("mp4")},
      {"a name with controls", "printf '{\"format\":{\"format_name\":\"a\\\\nb\",\"duration\":\"3.5\"}}'", "",
       refused("a?b")},
      {"duration with two signs", "printf '{\"format\":{\"format_name\":\"avi\",\"duration\":\"+-3.5\"}}'", "", no_duration},
      {"sampler exits non-zero", "", "exit 1", kFailed},
      {"sampler writes no frame", "", "/bin/rm -f \"${last%/*}\"/*.png", MediaError::make("invalid_video_input", "declare 1..300 sampled frames")},
      {"file changed while decoded", "", "printf x >> '" + clip.string() + "'",
       MediaError::make("video_decode_failed", "video changed during external decoding")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty probe body means the default probe, so the sampler cases reach the sampler.
    probe(c.probe.empty() ? std::string("printf '%s' '") + kProbeOk + "'" : c.probe);
    sampler(c.sampler);
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    auto r = decode();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.want.code);
    // For malformed JSON only the position part of the message is fixed.
    if (c.want.code == "invalid_json")
      EXPECT_NE(r.error().message.find("line 1 column"), std::string::npos) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.want.message);
    expect_no_children();
  }
}

// A hanging sampler is held to the deadline just as a direct runner child is, with the same
// `kBounds` error.
TEST_F(FakeTools, SamplerPastTheDeadline) {
  sampler("exec sleep 60");
  video::RunLimits limits;
  limits.deadline = 300ms;
  EXPECT_EQ(decode({}, limits), std::unexpected(kBounds));
  expect_no_children();
}

// Every rejection here must happen before any tool is started, which the "ran" marker checks.
TEST_F(FakeTools, InputChecksComeBeforeAnyProgram) {
  const MediaError regular = MediaError::make("invalid_video_input", "video must be a regular file <=4 GiB");
  const MediaError unavailable = MediaError::make("invalid_video_input", "video path unavailable");
  // Fake tools that would leave a mark if they ran.
  write_script(bin / "ffprobe", "echo ran > '" + (t / "ran").string() + "'; exit 1\n");
  {
    std::ofstream(t / "huge.mp4").close();
    // 4294967297 is 4 GiB plus one byte, one past the limit; the file is sized without writing
    // data.
    fs::resize_file(t / "huge.mp4", 4294967297ull);
    fs::create_directories(t / "folder.mp4");
    ::mkfifo((t / "pipe.mp4").c_str(), 0600);
  }
  struct Case {
    fs::path path;
    MediaError want;
  };
  const Case cases[] = {
      {t / "huge.mp4", regular},
      {t / "folder.mp4", regular},
      {t / "pipe.mp4", regular},
      {t / "absent.mp4", unavailable},
      {fs::path(std::string("clip\0.mp4", 9)), unavailable},
  };
  for (const Case& c : cases) {
    clip = c.path;
    EXPECT_EQ(decode(), std::unexpected(c.want)) << c.path;
  }
  // Absent marker: the fake probe never ran for any of the five paths.
  EXPECT_FALSE(fs::exists(t / "ran"));

  const double nan = std::nan("");
  // `clip` still holds the NUL path from the last case and PATH is unset, yet the options error
  // wins, so the options are checked before the path and before the tool lookup.
  for (const video::SamplingOptions& o : {video::SamplingOptions{0.09, 0.15, 4}, video::SamplingOptions{1.0, 0.0, 4},
                                          video::SamplingOptions{1.0, 0.15, 17}, video::SamplingOptions{nan, 0.15, 4}}) {
    ScopedPath none(std::nullopt);
    EXPECT_EQ(video::decoded(clip, out, o),
              std::unexpected(MediaError::make("invalid_media_options", "invalid video fps, penalty or hash threshold")));
  }
  ScopedPath none(std::nullopt);
  // With a valid file and no PATH, the missing-tools error names both programs.
  EXPECT_EQ(video::decoded(t / "clip.mp4", out, {}),
            std::unexpected(MediaError::make(
                "video_decode_unavailable",
                "invalid configuration: missing optional dependencies: requires ffmpeg on PATH, ffprobe on PATH; fix: "
                "brew install ffmpeg dav1d; or supply numbered PNG frames")));
}

// ---------------------------------------------------------------------------
// The real tools.

class RealTools : public ::testing::Test {
 protected:
  // Built once for the whole suite, with the real ffmpeg on the caller's PATH. `dir_` is on the
  // heap so that `TearDownTestSuite` can remove it, and ffv1 keeps the frames lossless.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Three scenes of 3 s each at 10 frames per second: a test pattern, flat
    // red and colour bars, so that the cuts lie at 3 s and 6 s.
    const std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=3 "
        "-f lavfi -i color=c=red:size=160x120:rate=10:duration=3 "
        "-f lavfi -i smptebars=size=160x120:rate=10:duration=3 "
        "-filter_complex '[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]' -map '[v]' -c:v ffv1 '" +
        (*dir_ / "clip.mkv").string() + "'";
    // A failed build fails the suite's setup.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path clip() { return *dir_ / "clip.mkv"; }
  static TempDir* dir_;
};
TempDir* RealTools::dir_ = nullptr;

// At the default 1 fps the 9-second clip gives 9 samples. The cuts at 3 s and 6 s end the first
// two shots at samples 3 and 6, and the keyframes are the first sample of each shot: 1, 4 and 7.
TEST_F(RealTools, KeyframesAtTheCuts) {
  TempDir frames;
  auto r = video::decoded(clip(), frames.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->duration_seconds, 9.0);
  EXPECT_EQ(r->samples, 9u);
  ASSERT_EQ(r->shots.size(), 3u);
  EXPECT_EQ(r->shots[0].end_sample, 3u);
  EXPECT_EQ(r->shots[1].end_sample, 6u);
  std::vector<uint64_t> samples;
  for (const auto& k : r->keyframes) samples.push_back(k.sample);
  EXPECT_EQ(samples, (std::vector<uint64_t>{1, 4, 7}));
  const json::Value* streams = r->provenance.find("decoder")->find("streams");
  EXPECT_EQ(json::write_compact(*streams), "[{\"height\":120,\"width\":160}]");
  // The frames stay for the caller.
  EXPECT_EQ(general::input::files(frames.path(), 300)->size(), 9u);

  // A "%" in the frame directory's name is not taken as a frame pattern.
  const fs::path odd = frames / "a%d b%%";
  // The frame pattern is built so that `%` characters in the directory name stay literal.
  fs::create_directories(odd);
  auto again = video::decoded(clip(), odd, {});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(general::input::files(odd, 300)->size(), 9u);
}

TEST_F(RealTools, ConcurrentDecodesDoNotInterfere) {
  TempDir frames;
  auto alone = video::decoded(clip(), frames / "alone", {});
  // The first call fails because the frame directory does not exist yet.
  ASSERT_FALSE(alone);  // the frame directory must exist
  fs::create_directories(frames / "alone");
  alone = video::decoded(clip(), frames / "alone", {});
  ASSERT_TRUE(alone);
  std::vector<std::future<std::expected<video::Keyframes, MediaError>>> runs;
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(frames / std::to_string(i));
    // `frames` is captured by reference and outlives every future, since all of them are read
    // below; `i` is copied, so each run writes to its own directory.
    runs.push_back(std::async(std::launch::async, [&, i] { return video::decoded(clip(), frames / std::to_string(i), {}); }));
  }
  for (auto& f : runs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    // Each concurrent run must give the same sampled-frame hash and keyframe count as the run on
    // its own.
    EXPECT_EQ(r->provenance.find("sampled_frames_sha256")->as_string(),
              alone->provenance.find("sampled_frames_sha256")->as_string());
    EXPECT_EQ(r->keyframes.size(), alone->keyframes.size());
  }
  expect_no_children();
}

TEST_F(RealTools, InputsTheToolsRefuse) {
  TempDir t;
  const auto make = [&](const std::string& args, const fs::path& out) {
    return std::system(("ffmpeg -nostdin -v error " + args + " '" + out.string() + "'").c_str());
  };
  // An audio-only file with no video stream.
  ASSERT_EQ(make("-f lavfi -i sine=duration=1 -c:a aac", t / "audio.mp4"), 0);
  // One second past the 600-second limit, so the probe succeeds but the range check rejects it.
  ASSERT_EQ(make("-f lavfi -i color=c=blue:size=32x32:rate=1:duration=601 -c:v ffv1", t / "long.mkv"), 0);
  write_text(t / "empty.mp4", "");
  std::string noise(4096, '\0');
  // Fixed filler bytes that do not make up a valid container.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) % 251);
  write_text(t / "corrupt.mp4", noise);
  struct Case {
    const char* name;
    MediaError want;
  };
  const Case cases[] = {
      {"audio.mp4", kFailed},
      {"long.mkv", MediaError::make("invalid_video_input", "video duration must be <=600 seconds")},
      {"empty.mp4", kFailed},
      {"corrupt.mp4", kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir frames;
    // A fresh frame directory for each case, so nothing from an earlier case can be left in it.
    EXPECT_EQ(video::decoded(t / c.name, frames.path(), {}), std::unexpected(c.want));
  }
  expect_no_children();
}

}  // namespace
