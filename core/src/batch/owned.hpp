#pragma once
// Owned documents of the batch output: the run record is replaced only when
// the file there is already a document of the same schema.
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace quorvex::batch {

// Writes `document` (pretty, keys in byte order) over `path` through a
// temporary sibling; refuses a file of another kind or schema.
Status write_owned(const std::filesystem::path& path, std::string_view schema, const json::Value& document);

// The directory manifest of the batch output.
Status write_directory_manifest(const std::filesystem::path& dir);

}  // namespace quorvex::batch
