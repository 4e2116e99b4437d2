/*
 * Writes a batch-owned JSON document over a path only when nothing is there, or when a regular
 * file there already has a "schema" string equal to the expected one, and then replaces it through
 * a temporary file in the same folder. Reading for that check stops past kByteLimit bytes, and a
 * file that is oversized, unreadable or not JSON counts as another kind and is refused. The
 * directory manifest writer does nothing and reports success.
 */
#include "batch/owned.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "batch.hpp"
#include "batch/files.hpp"

namespace quorvex::batch {

namespace {

// The file's JSON document, or nothing when it cannot be read or parsed.
std::optional<json::Value> read_json(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    // Stopping once past the limit bounds memory; the oversized result is refused below.
    if (bytes.size() > kByteLimit) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || bytes.size() > kByteLimit) return std::nullopt;
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

Status write_owned(const std::filesystem::path& path, std::string_view schema, const json::Value& document) {
  const std::string shown = path.string();
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused as not a regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail(Error::message(fmt::format("{} exists and is not a quorvex file; refusing to overwrite it", shown)));
    auto existing = read_json(path);
    const json::Value* s = existing && existing->is_object() ? existing->find("schema") : nullptr;
    if (s == nullptr || !s->is_string() || s->as_string() != schema)
      return fail(Error::message(
          fmt::format("{} exists and is not a {} document; refusing to overwrite it", shown, schema)));
  } else if (errno != ENOENT) {
    return fail(Error::io_errno(fmt::format("inspecting {}", shown), errno));
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, and "." keeps the temporary beside the target, so
  // persisting it stays within one folder.
  if (dir.empty()) dir = ".";
  auto temp = TempFile::create(dir);
  if (!temp) return fail(Error::io_errno(fmt::format("writing {}", shown), temp.error()));
  // Sorting the keys first gives the same bytes for equal documents.
  if (auto s = temp->write(json::write_pretty(json::sorted(document)), false); !s)
    return fail(Error::io_errno(fmt::format("writing {}", shown), s.error()));
  if (auto s = temp->persist(path, true); !s)
    return fail(Error::invalid_configuration(fmt::format("writing {}: {}", shown, std::strerror(s.error()))));
  return {};
}

// The directory manifest belongs to the manifest module; until that module is
// part of the library the batch output is left without one.
Status write_directory_manifest(const std::filesystem::path&) { return {}; }

}  // namespace quorvex::batch
