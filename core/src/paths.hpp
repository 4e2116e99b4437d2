#pragma once
// Path text for records (one form on every platform: valid UTF-8, "/" as the
// only separator, relative to a base where possible) and the component-wise
// path helpers that every containment check uses.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::paths {

// ---- text forms -------------------------------------------------------------

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The display text of a path: lossy UTF-8, separators unchanged.
std::string display(const std::filesystem::path& path);

// Lossy UTF-8 with every backslash turned into "/"; nothing else changes.
std::string portable(const std::filesystem::path& path);

// The normalised path as portable text, relative to the normalised base when
// `absolute` is off and the two share their first component ("." when equal).
std::string record(const std::filesystem::path& path, const std::filesystem::path& base, bool absolute);

// A rewrite that replaces the absolute forms of the known paths inside a text
// by their form relative to `base`: for each known path, the path as given, its
// normalised form and, for an existing regular file with a directory part, the
// normalised form of that directory.
std::function<void(std::string&)> redact_entry(std::vector<std::filesystem::path> known,
                                               std::filesystem::path base);

// The folder of an entry's images below the output's "images/": the entry's
// name followed by ".d". When that would make its last component longer than
// a file name may be (255 bytes), the component keeps its first bytes (cut
// before a character, never inside one), then "~", the first 16 hex digits of
// the SHA-256 of the whole name, and ".d": distinct names keep distinct
// folders, and no image name ends in such a component.
std::string image_dir(std::string_view name);

// ---- components -------------------------------------------------------------
// A path splits into an optional root, a "." only at the very start of a
// relative path, ".." and names; repeated separators, inner "." and a trailing
// separator do not count. Two paths are compared on these components, never on
// their characters.

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string text;  // "/" , ".", ".." or the name's bytes
  friend bool operator==(const Component&, const Component&) = default;
};

std::vector<Component> components(const std::filesystem::path& path);
std::filesystem::path from_components(std::span<const Component> parts);

// True when the first components of `path` are all components of `prefix`.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// `path` without the leading components of `prefix`; none when it does not start with them.
std::optional<std::filesystem::path> strip_prefix(const std::filesystem::path& path,
                                                  const std::filesystem::path& prefix);

// The path without its last component; none for a root or an empty path
// (a bare name has the empty path as its parent).
std::optional<std::filesystem::path> parent(const std::filesystem::path& path);

// The last component when it is a name; none for a root, "." or "..".
std::optional<std::string> file_name(const std::filesystem::path& path);

// The absolute, link-resolved form of a path that need not exist: its longest
// existing leading part in canonical form, followed by the rest of the path
// with ".." applied. A relative path is joined to the current directory first
// (and stays relative when that cannot be read). Never fails.
std::filesystem::path normalise_path(const std::filesystem::path& path);

}  // namespace quorvex::paths
