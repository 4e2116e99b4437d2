#pragma once
// Where the optional vision-model files live, and where each value came
// from: environment variables, the [models] table of the user
// configuration file, or built-in defaults.
//
// The record "quorvex-model-config.v1" (what Python's `model_config()`
// returns) names the configuration file that was read under `config_file`,
// null when none was.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::model_config {

namespace fs = std::filesystem;

// Lookup of one environment variable; absent when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view)>;

struct Source {
  enum class Kind { Default, ConfigFile, Env, DeprecatedFlag };
  Kind kind = Kind::Default;
  fs::path path;     // ConfigFile: the configuration file
  std::string name;  // Env: the variable

  static Source default_source() { return {}; }
  static Source config_file(fs::path p) { return {Kind::ConfigFile, std::move(p), {}}; }
  static Source env(std::string n) { return {Kind::Env, {}, std::move(n)}; }
  json::Value to_json() const;
};

struct ModelConfig {
  fs::path dir;
  std::optional<fs::path> registry;
  std::optional<fs::path> runtime_library;
  std::optional<fs::path> embedding_contract;
  std::optional<fs::path> config_file;
  std::map<std::string, Source> sources;

  // Resolution over the process environment.
  static Result<ModelConfig> resolve();
  static Result<ModelConfig> resolve_with(const Env& env);
  // The record "quorvex-model-config.v1".
  json::Value to_json() const;
};

// The process environment as an Env.
Env process_env();

// <XDG_CACHE_HOME>/quorvex/models, else <HOME|USERPROFILE|.>/.cache/quorvex/models.
fs::path default_dir(const Env& env);

}  // namespace quorvex::model_config
