#pragma once
// Confinement of the file operations of root_policy::io to registered input
// roots and one output root. A policy acts only for a thread whose slot holds
// it (root_policy::io::PolicyScope); the system itself never installs one.
//
// Every path a policy holds (roots, link targets, directory paths, the output
// root) is absolute and canonical; all comparisons are component-wise.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "root_policy/io.hpp"

namespace quorvex::root_policy {

struct Root {
  std::string text;
  std::filesystem::path path;
  std::string word;
};

using DirHandle = std::shared_ptr<const io::File>;

struct RootPolicy {
  // Input roots in registration order; the first is the base of relative inputs.
  std::vector<Root> roots;
  // Further locations an input may resolve into; outputs never lie under them.
  std::vector<std::filesystem::path> link_targets;
  // Open directories through which confined opens and writes go.
  std::vector<std::pair<std::filesystem::path, DirHandle>> dirs;
  std::optional<std::filesystem::path> out_root;
  // An input reached through one root may resolve into any registered root.
  bool cross_root_links = false;

  // The deepest root containing `path` (the last registered among equals).
  const Root* root_of(const std::filesystem::path& path) const;
  bool allows(const std::filesystem::path& root_path, const std::filesystem::path& canonical) const;
  // The path with its first leading part that lies under a root or the output
  // root replaced by its normalised form.
  std::filesystem::path route(const std::filesystem::path& path) const;
  // (absolute input path, canonical path), or "invalid configuration: ...".
  Result<std::pair<std::filesystem::path, std::filesystem::path>> resolve_read(
      const std::filesystem::path& path) const;
  // The routed output path, or "invalid configuration: ...".
  Result<std::filesystem::path> write(const std::filesystem::path& path) const;

  io::IoResult<io::File> open_file(const std::filesystem::path& path) const;
  // The opened directory of an output and the output's file name.
  io::IoResult<std::pair<io::File, std::string>> output_parent(const std::filesystem::path& path) const;
  io::IoStatus write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) const;
};

}  // namespace quorvex::root_policy
