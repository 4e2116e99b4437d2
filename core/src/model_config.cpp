/*
 * Resolves where the optional model files live and records where each value came from. For each of
 * the four values in kValues, the first nonempty listed environment variable wins; otherwise the
 * same key in the [models] table of the user config file is used, with relative paths resolved
 * against the file's directory; otherwise the value stays unset, except dir, which falls back to
 * default_dir. The config file's own location comes from QUORVEX_CONFIG, an absolute
 * XDG_CONFIG_HOME or the home directory. Reading that file refuses anything that is not a small
 * regular UTF-8 file. resolve_with takes the environment as a function so callers can supply one,
 * and to_json renders the resolved paths with their sources.
 */
#include "model_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "paths.hpp"

namespace quorvex::model_config {

namespace {

// Pairs a [models] key with the environment variables that can set it, tried in listed order.
struct ValueSpec {
  const char* key;
  std::vector<const char*> env;
};

// Resolution order and the variables of each value.
const ValueSpec kValues[] = {
    {"dir", {"QUORVEX_MODELS_DIR", "QUORVEX_MODEL_CACHE"}},
    {"registry", {"QUORVEX_MODELS_REGISTRY"}},
    {"runtime_library", {"QUORVEX_MODELS_RUNTIME_LIBRARY"}},
    {"embedding_contract", {"QUORVEX_MODELS_EMBEDDING_CONTRACT"}},
};

// A fixed statement emitted under "downloads" in every record.
constexpr const char* kDownloads =
    "only `quorvex models pull` provisions artifacts; MCP requests can never select a path or trigger a download";

// The user configuration file is small; anything larger is refused.
constexpr std::uint64_t kConfigLimit = 1048576;

Error refuse(std::string message) { return Error::invalid_configuration(std::move(message)); }

// Paths are held as the system's bytes; in messages and records they are
// written as UTF-8 text, with invalid sequences replaced.
std::string path_text(const fs::path& p) { return paths::lossy_utf8(p.string()); }

// An unset or empty variable counts as absent; out is written only when true is returned.
bool set_nonempty(const Env& env, const char* name, std::string& out) {
  auto v = env(name);
  if (!v || v->empty()) return false;
  out = std::move(*v);
  return true;
}

// HOME is tried before USERPROFILE, and either is used whenever it is set; with neither set, paths
// are built under the current directory.
fs::path home_base(const Env& env) {
  if (auto h = env("HOME")) return fs::path(*h);
  if (auto u = env("USERPROFILE")) return fs::path(*u);
  return fs::path(".");
}

// QUORVEX_CONFIG must be nonempty to count. XDG_CONFIG_HOME is used only when absolute; a relative
// value is ignored, not resolved.
fs::path config_path(const Env& env) {
  std::string v;
  if (set_nonempty(env, "QUORVEX_CONFIG", v)) return fs::path(v);
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / "quorvex" / "config.toml";
  return home_base(env) / ".config" / "quorvex" / "config.toml";
}

// The file's text; nullopt when it does not exist. The file is opened without
// blocking and must be a regular file of at most kConfigLimit bytes, so a FIFO
// or device in its place is refused instead of waited on.
Result<std::optional<std::string>> read_config(const fs::path& path) {
  // Every refusal from this reader carries the path text and the reason.
  auto refused = [&](std::string_view why) {
    return fail(refuse(fmt::format("reading config file {}: {}", path_text(path), why)));
  };
  // A path with an embedded NUL would be cut short as a C string passed to open, so it is refused
  // up front with the EINVAL text.
  if (path.native().find('\0') != std::string::npos) return refused(std::strerror(EINVAL));
  int fd = -1;
  // The open is retried when a signal interrupts it.
  do {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the file type is checked
    // right after.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A missing file is not an error: the caller gets an empty optional and resolves from
    // environment and defaults only.
    if (errno == ENOENT) return std::optional<std::string>{};
    return refused(std::strerror(errno));
  }
  // Closes the descriptor on every return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(std::strerror(errno));
  // A directory gets the EISDIR text; any other non-regular type gets "not a regular file".
  if (S_ISDIR(st.st_mode)) return refused(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    // Each read is capped so that at most kConfigLimit + 1 bytes are ever read. Example: with
    // exactly 1048576 bytes already read, room is 1, and any further byte makes the size exceed
    // the limit, so the file is refused without reading the rest.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, kConfigLimit + 1 - text.size()));
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kConfigLimit) return refused("configuration file exceeds 1 MiB");
  }
  // The text is valid UTF-8 exactly when the lossy conversion leaves it unchanged.
  if (paths::lossy_utf8(text) != text) return refused("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}


// One value of the record: its source and its path text, or null when unset.
json::Value entry(const std::optional<fs::path>& value, const Source& source) {
  auto out = json::Value::object();
  out.insert("source", source.to_json());
  out.insert("value", value ? json::Value(path_text(*value)) : json::Value());
  return out;
}

}  // namespace

// Each kind adds only the field it needs: a path for ConfigFile, a variable name for Env, nothing
// for Default and DeprecatedFlag.
json::Value Source::to_json() const {
  auto out = json::Value::object();
  switch (kind) {
    case Kind::Default:
      out.insert("kind", json::Value("default"));
      break;
    case Kind::ConfigFile:
      out.insert("kind", json::Value("config_file"));
      out.insert("path", json::Value(path_text(path)));
      break;
    case Kind::Env:
      out.insert("kind", json::Value("env"));
      out.insert("name", json::Value(name));
      break;
    case Kind::DeprecatedFlag:
      out.insert("kind", json::Value("deprecated_flag"));
      break;
  }
  return out;
}

Env process_env() {
  // Unset variables give nullopt, while a variable set to an empty string gives an empty string;
  // set_nonempty treats both as absent.
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
  };
}

fs::path default_dir(const Env& env) {
  // XDG_CACHE_HOME counts only when absolute, as with XDG_CONFIG_HOME.
  if (auto x = env("XDG_CACHE_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x) / "quorvex" / "models";
  return home_base(env) / ".cache" / "quorvex" / "models";
}

Result<ModelConfig> ModelConfig::resolve() { return resolve_with(process_env()); }

Result<ModelConfig> ModelConfig::resolve_with(const Env& env) {
  ModelConfig config;
  // The path is computed even when no file exists there; its parent still serves as the base for
  // relative paths.
  const fs::path file = config_path(env);
  auto text = read_config(file);
  if (!text) return fail(text.error());

  toml::table root;
  const toml::table* models = nullptr;
  if (*text) {
    try {
      // The path text is passed as the source name, so parse errors name the file.
      root = toml::parse(**text, path_text(file));
    } catch (const toml::parse_error& e) {
      return fail(refuse(fmt::format("config file {}: {}", path_text(file), e.description())));
    }
    if (const toml::node* node = root.get("models")) {
      models = node->as_table();
      if (models == nullptr) return fail(refuse(fmt::format("{}: [models] must be a table", path_text(file))));
      // Keys are sorted so the unknown key reported is always the alphabetically first; with
      // unknown keys "zz" and "aa", "aa" is named.
      std::vector<std::string> keys;
      for (const auto& [k, v] : *models) keys.emplace_back(k.str());
      std::sort(keys.begin(), keys.end());
      for (const std::string& k : keys) {
        const bool known = std::any_of(std::begin(kValues), std::end(kValues), [&](const ValueSpec& s) { return k == s.key; });
        if (!known)
          return fail(refuse(fmt::format("{}: unknown [models] key `{}`; expected one of dir, registry, "
                                         "runtime_library, embedding_contract",
                                         path_text(file), k)));
      }
    }
    // config_file is set whenever the file existed and parsed, even without a [models] table.
    config.config_file = file;
  }
  const fs::path base = file.parent_path();

  // Indexed in kValues order (dir, registry, runtime_library, embedding_contract); the assignments
  // after the loop read the slots by that index.
  std::optional<fs::path> values[4];
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    const ValueSpec& spec = kValues[i];
    Source source;
    std::string v;
    bool found = false;
    // Environment beats the config file. Example: a nonempty QUORVEX_MODELS_DIR wins over
    // QUORVEX_MODEL_CACHE and over [models].dir.
    for (const char* name : spec.env) {
      if (set_nonempty(env, name, v)) {
        values[i] = fs::path(v);
        source = Source::env(name);
        found = true;
        break;
      }
    }
    if (!found && models != nullptr) {
      if (const toml::node* node = models->get(spec.key)) {
        const auto* s = node->as_string();
        // The config value is type-checked only when no variable set it, so a non-string entry
        // goes unnoticed while an environment variable overrides it.
        if (s == nullptr) return fail(refuse(fmt::format("[models].{} must be a path string", spec.key)));
        const fs::path p(s->get());
        // A relative entry resolves against the config file's directory: dir = "models" in
        // ~/.config/quorvex/config.toml gives ~/.config/quorvex/models.
        values[i] = p.is_absolute() ? p : base / p;
        source = Source::config_file(file);
      }
    }
    // Every key gets an entry; it stays Default when neither environment nor file supplied a
    // value.
    config.sources[spec.key] = source;
  }
  // dir is always set: with no source it falls back to default_dir, though its recorded source
  // stays Default.
  config.dir = values[0] ? *values[0] : default_dir(env);
  config.registry = values[1];
  config.runtime_library = values[2];
  config.embedding_contract = values[3];
  return config;
}

json::Value ModelConfig::to_json() const {
  // A key missing from sources reads as the Default source.
  auto source_of = [&](const char* name) {
    auto it = sources.find(name);
    return it == sources.end() ? Source{} : it->second;
  };
  // Fields are inserted in alphabetical key order.
  auto out = json::Value::object();
  out.insert("config_file", config_file ? json::Value(path_text(*config_file)) : json::Value());
  out.insert("dir", entry(dir, source_of("dir")));
  out.insert("downloads", json::Value(kDownloads));
  out.insert("embedding_contract", entry(embedding_contract, source_of("embedding_contract")));
  out.insert("registry", entry(registry, source_of("registry")));
  out.insert("runtime_library", entry(runtime_library, source_of("runtime_library")));
  out.insert("schema", json::Value("quorvex-model-config.v1"));
  return out;
}

}  // namespace quorvex::model_config
