#pragma once
// Arm path validation: the whole arm check of a compare run's two paths,
// image by image for two directories, and its enforcement as an error.
#include <filesystem>

#include "arms/check.hpp"
#include "error.hpp"

namespace quorvex::config {
struct RunConfig;
}

namespace quorvex::arms {

// Reads the fingerprint map, loads the arms' records, compares them (per
// image when both paths are directories), merges, orders and finishes the
// check. The first error ends the call; no partial check is returned.
Result<ArmCheck> validate_paths(const std::filesystem::path& baseline, const std::filesystem::path& capture,
                                const config::RunConfig& config);

// Nothing unless the configuration requires valid arms; then the check of
// `validate_paths`, whose refusal becomes the arm-identity error carrying it.
Status enforce(const std::filesystem::path& baseline, const std::filesystem::path& capture,
               const config::RunConfig& config);

}  // namespace quorvex::arms
