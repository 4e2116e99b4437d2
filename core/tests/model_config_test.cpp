// Model configuration resolution: the file location rules, the value
// sources, the refusals and the written record.
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "dezu7/models.hpp"
#include "support/files.hpp"
#include "model_config.hpp"

namespace quorvex::model_config {
namespace {

using testing::TempDir;
using testing::write_text;

// Builds an Env from a fixed map moved into the lambda. A name absent from the map yields nullopt,
// so tests can tell an unset variable from one set to an empty string.
Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Returns the compact JSON of where a resolved value came from. sources.at throws if the name has
// no entry.
std::string source_kind(const ModelConfig& c, const char* name) {
  return batch::compact(c.sources.at(name).to_json());
}

TEST(ModelConfig, NothingConfigured) {
  TempDir home;
  // Only HOME is given and no config file exists under it, so every entry has the default source
  // and only dir gets a value.
  auto c = ModelConfig::resolve_with(env_of({{"HOME", home.path().string()}}));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_FALSE(c->config_file.has_value());
  EXPECT_EQ(c->dir, home / ".cache/quorvex/models");
  // The whole record is pinned as text, including the fixed downloads note and null values for
  // registry, runtime_library and embedding_contract.
  EXPECT_EQ(batch::compact(c->to_json()),
            R"({"config_file":null,"dir":{"source":{"kind":"default"},"value":")" + (home / ".cache/quorvex/models").string() +
                R"("},"downloads":"only `quorvex models pull` provisions artifacts; MCP requests can never select a )"
                R"(path or trigger a download","embedding_contract":{"source":{"kind":"default"},"value":null},)"
                R"("registry":{"source":{"kind":"default"},"value":null},"runtime_library":{"source":{"kind":)"
                R"("default"},"value":null},"schema":"quorvex-model-config.v1"})");
}

TEST(ModelConfig, DefaultDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string dir;
  } cases[] = {
      {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/quorvex/models"},
      {{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.cache/quorvex/models"},
      {{{"HOME", ""}}, ".cache/quorvex/models"},
      {{{"USERPROFILE", "/u"}}, "/u/.cache/quorvex/models"},
      {{}, "./.cache/quorvex/models"},
  };
  // An absolute XDG_CACHE_HOME is used, while a relative one falls back to HOME. An empty HOME
  // yields a relative path without a leading "./". USERPROFILE is used when HOME is absent, and
  // with nothing set the base is ".".
  for (const auto& c : cases) EXPECT_EQ(default_dir(env_of(c.env)), fs::path(c.dir));
}

TEST(ModelConfig, EnvironmentAndFileSources) {
  TempDir home;
  const fs::path file = home / ".config/quorvex/config.toml";
  // dir holds the number 5, a wrong type. The "~" in runtime_library is not expanded, and the
  // empty embedding_contract still resolves against the file's directory.
  write_text(file, "[models]\nregistry = \"reg.json\"\ndir = 5\nruntime_library = \"~/lib.so\"\nembedding_contract = \"\"\n");
  auto c = ModelConfig::resolve_with(env_of({{"HOME", home.path().string()},
                                             {"QUORVEX_MODELS_DIR", ""},
                                             {"QUORVEX_MODEL_CACHE", "/m"}}));
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->config_file, file);
  EXPECT_EQ(c->dir, "/m");  // the environment wins; the wrongly typed file entry is never looked at
  EXPECT_EQ(source_kind(*c, "dir"), R"({"kind":"env","name":"QUORVEX_MODEL_CACHE"})");
  // Paths from the file are joined to the config file's directory, so reg.json becomes
  // <home>/.config/quorvex/reg.json.
  EXPECT_EQ(c->registry, file.parent_path() / "reg.json");
  EXPECT_EQ(source_kind(*c, "registry"), R"({"kind":"config_file","path":")" + file.string() + "\"}");
  EXPECT_EQ(c->runtime_library, file.parent_path() / "~/lib.so");
  // Joining an empty path with std::filesystem appends a separator, so the empty entry gives the
  // directory text plus a trailing slash.
  EXPECT_EQ(c->embedding_contract->string(), file.parent_path().string() + "/");

  // Without any dir variable the file's dir = 5 is now read and refused, even though registry
  // comes from the environment.
  auto e = ModelConfig::resolve_with(env_of({{"HOME", home.path().string()}, {"QUORVEX_MODELS_REGISTRY", "rel/r.json"}}));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "invalid configuration: [models].dir must be a path string");
  write_text(file, "[models]\nregistry = \"reg.json\"\n");
  auto r = ModelConfig::resolve_with(env_of({{"HOME", home.path().string()}, {"QUORVEX_MODELS_REGISTRY", "rel/r.json"}}));
  ASSERT_TRUE(r.has_value());
  // A path from the environment stays as given, relative and joined to nothing.
  EXPECT_EQ(r->registry, "rel/r.json");
}

TEST(ModelConfig, FileLocationAndRefusals) {
  TempDir dir;
  const fs::path explicit_file = dir / "explicit.toml";
  const fs::path xdg_file = dir / "xdg/quorvex/config.toml";
  write_text(xdg_file, "[other]\nx = 1\n");
  // QUORVEX_CONFIG set but empty is ignored; an absolute XDG_CONFIG_HOME applies.
  auto c = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", ""}, {"XDG_CONFIG_HOME", (dir / "xdg").string()}}));
  ASSERT_TRUE(c.has_value());
  // The XDG file has no [models] table and still counts as the config file.
  EXPECT_EQ(c->config_file, xdg_file);

  struct Case {
    std::string text;
    std::string message;  // behind "invalid configuration: "
  } cases[] = {
      {"models = \"x\"\n", explicit_file.string() + ": [models] must be a table"},
      {"[models]\nzeta = 1\ncache = 2\n",
       explicit_file.string() + ": unknown [models] key `cache`; expected one of dir, registry, runtime_library, embedding_contract"},
      {"[models\n", "config file " + explicit_file.string() + ": "},
      {"\xff\xfe = 1\n", "reading config file " + explicit_file.string() + ": "},
  };
  // Each text is written to the explicit file and must fail with the listed prefix; the parser
  // detail after it is not pinned. With two unknown keys the message names cache, which comes
  // later in the file but first alphabetically.
  for (const auto& k : cases) {
    write_text(explicit_file, k.text);
    auto r = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", explicit_file.string()}}));
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_TRUE(r.error().to_string().starts_with("invalid configuration: " + k.message)) << r.error().to_string();
  }
  fs::remove(explicit_file);
  // A directory at the configured path is refused as a read failure, unlike a missing file.
  fs::create_directory(explicit_file);
  auto d = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", explicit_file.string()}}));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().to_string().starts_with("invalid configuration: reading config file ")) << d.error().to_string();
  // A configured file that does not exist is no error; resolution continues with no config file.
  auto missing = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", (dir / "none.toml").string()}}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->config_file.has_value());
}

TEST(ModelConfig, ConfigFileReadIsBoundedAndNeverWaits) {
  TempDir dir;
  // The watchdog bounds the test in case opening the FIFO blocks while waiting for a writer.
  testing::Watchdog watchdog(20);
  const fs::path fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.toml";
  // "# " plus 1048576 x plus a newline is 1048579 bytes, over the 1 MiB limit.
  write_text(big, "# " + std::string(1048576, 'x') + "\n");
  const fs::path limit = dir / "limit.toml";
  // "#" plus 1048574 x plus a newline is exactly 1048576 bytes, the largest size accepted.
  write_text(limit, "#" + std::string(1048574, 'x') + "\n");
  struct Case {
    fs::path file;
    std::string message;  // "" = resolves
  } cases[] = {
      {fifo, "invalid configuration: reading config file " + fifo.string() + ": not a regular file"},
      {big, "invalid configuration: reading config file " + big.string() + ": configuration file exceeds 1 MiB"},
      {limit, ""},
  };
  for (const auto& c : cases) {
    auto r = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", c.file.string()}}));
    // An empty expected message means the case must resolve.
    EXPECT_EQ(r ? "" : r.error().to_string(), c.message) << c.file;
  }
  // A path that is not UTF-8 is written into the record as text, lossily.
  auto odd = ModelConfig::resolve_with(env_of({{"QUORVEX_CONFIG", (dir / "none.toml").string()},
                                               {"QUORVEX_MODELS_DIR", "/m/\xff"}}));
  ASSERT_TRUE(odd.has_value());
  // The path keeps the raw 0xFF byte. Only the JSON record replaces it, with the UTF-8 bytes of
  // U+FFFD.
  EXPECT_EQ(odd->dir, fs::path("/m/\xff"));
  EXPECT_EQ(*odd->to_json().find("dir")->find("value"), json::Value("/m/\xef\xbf\xbd"));
}

// ---------------------------------------------------------------------------
// Registry first slice

namespace models = dezu7::models;

TEST(ModelRegistry, BuiltInAndLookups) {
  auto r = models::Registry::pinned_dezu7();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->schema, "quorvex-model-registry.v1");
  ASSERT_EQ(r->models.size(), 6u);
  // Models keep their built-in order. Lookup by id is exact, so "Trustmark" with a capital T fails
  // with vision_unavailable.
  EXPECT_EQ(r->models[3].id, "yunet-2026may");
  EXPECT_TRUE(r->contracts.contains("paddle-ocr-v5-latin"));
  EXPECT_TRUE(r->model("trustmark").has_value());
  auto unknown = r->model("Trustmark");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "vision_unavailable");
  EXPECT_EQ(unknown.error().to_string(),
            "vision capability unavailable: Trustmark: reviewed artifact pins/export contract required");
  // Asking ensure to download is refused with a capability error even for a registered model.
  auto ensured = models::ensure(**r->model("trustmark"), "/m", true);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().to_string(), "vision capability unavailable: compile local-models to download");
}

TEST(ModelRegistry, BoundedReadsAndErrorTexts) {
  TempDir dir;
  write_text(dir / "exact", std::string(16, 'x'));
  write_text(dir / "over", std::string(17, 'x'));
  // The limit is inclusive: 16 bytes are read and 17 are refused.
  EXPECT_EQ(models::read_bounded(dir / "exact", 16)->size(), 16u);
  auto over = models::read_bounded(dir / "over", 16);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "invalid vision input: input exceeds byte limit");
  auto missing = models::read_bounded(dir / "none", 16);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "io_error");
  // A missing file reports the system error text behind "vision IO: ".
  EXPECT_EQ(missing.error().to_string(), "vision IO: No such file or directory");
  // Valid JSON followed by " x" fails as trailing characters, so load reads the whole file, not
  // just its first value.
  write_text(dir / "bad.json", "{\"schema\": \"s\", \"models\": []} x");
  auto bad = models::Registry::load(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "invalid_json");
  EXPECT_TRUE(bad.error().to_string().starts_with("vision JSON: trailing characters")) << bad.error().to_string();
  EXPECT_EQ(models::VisionError::runtime_incompatible("1.20", "too old").to_string(), "ONNX Runtime 1.20 required: too old");
  EXPECT_EQ(models::VisionError::integrity("x").code(), "model_integrity");
}

}  // namespace
}  // namespace quorvex::model_config
