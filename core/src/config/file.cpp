// Loading the run configuration file: JSON sniffing, the TOML reader, folding
// the file records into the settings, and the relative paths of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config.hpp"
#include "config/file.hpp"
#include "config/text.hpp"

namespace quorvex::json {

JsonStatus Codec<config::FilePerfNoise>::read(Reader& r, config::FilePerfNoise& out) {
  Value v;
  if (auto st = r.buffer(v); !st) return st;
  out = {};
  perf::PerfNoise noise;
  if (detail::run_content(v, [&](Reader& c) { return Codec<perf::PerfNoise>::read(c, noise); })) {
    out.inline_noise = std::move(noise);
    return {};
  }
  if (v.is_string() && !v.is_datetime()) {
    out.file = v.as_string();
    return {};
  }
  return fail(JsonError::custom("data did not match any variant of untagged enum FilePerfNoise"));
}

void Codec<config::FilePerfNoise>::write(Writer& w, const config::FilePerfNoise& v) {
  if (v.inline_noise) Codec<perf::PerfNoise>::write(w, *v.inline_noise);
  else if (v.file) w.string(*v.file);
  else w.null();
}

Value Codec<config::FilePerfNoise>::to_value(const config::FilePerfNoise& v) {
  if (v.inline_noise) return Codec<perf::PerfNoise>::to_value(*v.inline_noise);
  if (v.file) return Value(*v.file);
  return Value();
}

}  // namespace quorvex::json

namespace quorvex::config {

namespace msg {
constexpr const char* kCaptureContract = "capture contract requires nonempty required_keys";
constexpr const char* kPerfNoiseBoth = "use perf_noise or perf_noise_file, not both file keys";
constexpr const char* kFsTimeout = "fs_timeout_ms must be positive";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kTooLarge = "configuration file exceeds 1 MiB";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kPerfRecordSchema = "quorvex-perf.v2";
constexpr const char* kNoiseKind = "image";
constexpr const char* kNoiseCommand = "noise BASE REPEAT... --kind image";
constexpr const char* kProjectConfig = "project_config";
}  // namespace msg

// Bound of a configuration file read whole.
constexpr size_t kConfigFileLimit = 1048576;  // 1 MiB

namespace {

Error invalid(std::string m) { return Error::invalid_configuration(std::move(m)); }

template <class T>
void set_if(const std::optional<T>& from, T& to) {
  if (from) to = *from;
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

// Reads a whole file as UTF-8 text, at most 1 MiB. Opened without blocking and
// refused unless it is a regular file or a directory (whose read fails with
// the system's reason), so that a FIFO or a device is neither waited on nor
// read; bounded, so that a file growing under the read is refused.
Result<std::string> read_text(const std::filesystem::path& path) {
  const std::string context = fmt::format("reading config {}", path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::io_errno(context, errno));
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return fail(Error::io(context, std::string(msg::kNotRegular)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io_errno(context, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kConfigFileLimit) {
      ::close(fd);
      return fail(Error::io(context, std::string(msg::kTooLarge)));
    }
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return fail(Error::io(context, std::string(msg::kNotUtf8)));
  return text;
}

// A text that begins with "{" is taken for JSON: malformed JSON and a
// performance record are refused here; any other JSON value falls through to
// the TOML reader, which refuses it.
Status refuse_json(std::string_view text) {
  if (!text::trim_start(text).starts_with('{')) return {};
  auto value = json::parse(text);
  if (!value) return fail(Error::report_json(value.error().to_string()));
  if (value->is_object()) {
    const json::Value* schema = value->find("schema");
    if (schema && schema->is_string() && schema->as_string() == msg::kPerfRecordSchema)
      return fail(Error::wrong_noise_kind(msg::kNoiseKind, msg::kNoiseCommand));
  }
  return {};
}

void fold_diagnostics(const FileDiagnostics& d, diagnostics::DiagnosticsConfig& c) {
  set_if(d.enabled, c.enabled);
  set_if(d.shift_detection, c.shift_detection);
  set_if(d.shift_min_px, c.shift_min_px);
  set_if(d.shift_min_confidence, c.shift_min_confidence);
  set_if(d.noise_max_flip, c.noise_max_flip);
  set_if(d.explained_min, c.explained_min);
  set_if(d.partial_min, c.partial_min);
  set_if(d.perf_keys, c.perf_keys);
}

void fold_hdr(const FileHdr& h, hdr::HdrConfig& c) {
  c.start_exposure = h.start_exposure;
  c.stop_exposure = h.stop_exposure;
  c.num_exposures = h.num_exposures;
  set_if(h.tonemapper, c.tonemapper);
}

// The keys of the file laid over the built-in settings.
Result<RunConfig> fold(FileConfig&& f) {
  RunConfig c;
  c.tolerance_declared = f.threshold.has_value() || f.metric.has_value();

  meta::MetaOptions& m = c.meta;
  set_if(f.require_valid_arms, m.require_valid_arms);
  m.allow_unreached = std::move(f.allow_unreached);
  m.arm_ignore = std::move(f.arm_ignore);
  m.fingerprint_map = as_path(f.fingerprint_map);
  m.max_record_bytes = f.max_record_bytes;
  c.temporal_tiles = std::move(f.temporal_tiles);
  c.layers = std::move(f.layers);
  c.render_evidence = std::move(f.render_evidence);
  c.spatial = std::move(f.spatial);
  m.intended = std::move(f.intended_variables);
  c.arm_variables = std::move(f.arm_variables);
  c.required_effect = std::move(f.required_effect);
  c.brand = std::move(f.brand);
  m.changes = std::move(f.changes);
  c.symlink_targets.assign(f.symlink_targets.begin(), f.symlink_targets.end());
  set_if(f.fs_timeout_ms, c.fs_timeout_ms);
  set_if(f.threshold, c.threshold);
  set_if(f.metric, c.metric);
  set_if(f.fail_on_new, c.fail_on_new);
  set_if(f.ppd, c.hdr.ppd);
  set_if(f.meta_name, m.meta_name);

  perf::PerfOptions& p = c.perf;
  set_if(f.perf_name, p.perf_name);
  p.gpu_clock_map = as_path(f.gpu_clock_map);
  p.perf_noise_file = as_path(f.perf_noise_file);
  set_if(f.perf_noise_k, p.perf_noise_k);
  p.perf_resolution_ms = f.perf_resolution_ms;
  p.perf_resolution_ticks = f.perf_resolution_ticks;
  p.perf_min_delta_ms = f.perf_min_delta_ms;
  p.perf_min_delta_pct = f.perf_min_delta_pct;

  set_if(f.require_matching_meta, m.require_matching_meta);
  set_if(f.hotspot_threshold, c.hotspot_threshold);
  set_if(f.hotspots, c.hotspots);
  set_if(f.hotspot_min_share, c.hotspot_min_share);
  if (f.hotspot_fail) c.hotspot_fail = f.hotspot_fail;
  set_if(f.hotspot_local_max, c.hotspot_local_max);
  set_if(f.hotspot_local_min_pixels, c.hotspot_local_min_pixels);
  set_if(f.allow_empty, c.allow_empty);
  set_if(f.fail_on_nonfinite, c.fail_on_nonfinite);
  c.ignore = std::move(f.ignore);
  c.buffer = std::move(f.buffer);
  c.region = std::move(f.region);
  c.mask = std::move(f.mask);
  c.mask_mode = f.mask_mode;

  // The nested tables, in their folding order.
  if (f.capture) {
    if (f.capture->required_keys.empty()) return fail(invalid(msg::kCaptureContract));
    m.required_keys = std::move(f.capture->required_keys);
  }
  if (f.perf_noise) {
    if (f.perf_noise->inline_noise) {
      p.perf_noise = std::move(f.perf_noise->inline_noise);
    } else {
      if (f.perf_noise_file) return fail(invalid(msg::kPerfNoiseBoth));
      p.perf_noise_file = as_path(f.perf_noise->file);
    }
  }
  for (FileOverride& o : f.override) c.override.push_back({std::move(o.glob), o.threshold, o.metric});
  if (f.diagnostics) fold_diagnostics(*f.diagnostics, c.diagnostics);
  if (f.hdr) fold_hdr(*f.hdr, c.hdr);

  // Which scalar performance values the file declared.
  const std::pair<bool, const char*> sources[] = {
      {f.perf_noise_k.has_value(), "noise_k"},
      {f.perf_resolution_ms.has_value(), "resolution_ms"},
      {f.perf_resolution_ticks.has_value(), "resolution_ticks"},
      {f.perf_min_delta_ms.has_value(), "min_delta_ms"},
      {f.perf_min_delta_pct.has_value(), "min_delta_pct"},
  };
  for (auto [present, name] : sources)
    if (present) p.policy_sources[name] = msg::kProjectConfig;

  if (c.fs_timeout_ms == 0) return fail(invalid(msg::kFsTimeout));
  return c;
}

void resolve(const std::filesystem::path& dir, std::filesystem::path& p) {
  if (p.is_relative()) p = dir / p;
}
void resolve(const std::filesystem::path& dir, std::optional<std::filesystem::path>& p) {
  if (p) resolve(dir, *p);
}

// The text read and folded, not yet validated.
Result<RunConfig> read_settings(std::string_view text) {
  if (auto s = refuse_json(text); !s) return fail(s.error());
  auto file = json::from_toml<FileConfig>(text);
  if (!file) return fail(invalid(file.error().to_string()));
  return fold(std::move(*file));
}

}  // namespace

Result<RunConfig> RunConfig::from_toml_str(std::string_view text) {
  auto config = read_settings(text);
  if (!config) return config;
  if (auto s = config->validate(); !s) return fail(s.error());
  return config;
}

Result<RunConfig> RunConfig::from_toml_file(const std::filesystem::path& path) {
  auto with_path = [&](Error e) {
    if (e.kind() != error::Kind::InvalidConfiguration) return e;
    return invalid(fmt::format("{}: {}", path.string(), e.detail()));
  };
  auto text = read_text(path);
  if (!text) return fail(text.error());
  auto config = read_settings(*text);
  if (!config) return fail(with_path(config.error()));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty() || !path.has_relative_path()) dir = ".";
  config->config_dir = dir;
  resolve(dir, config->perf.perf_noise_file);
  resolve(dir, config->perf.gpu_clock_map);
  resolve(dir, config->meta.fingerprint_map);
  for (auto& p : config->render_evidence.noise_from) resolve(dir, p);
  for (auto& p : config->symlink_targets) resolve(dir, p);
  // Validation sees the resolved paths: a file it opens is the one beside the
  // configuration, not one relative to the working directory. No message of
  // the validation names these paths, so its outcome is that of the text.
  if (auto s = config->validate(); !s) return fail(with_path(s.error()));
  return config;
}

}  // namespace quorvex::config
