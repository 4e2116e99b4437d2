#pragma once
// The arm check: the record of a key-by-key comparison of two arm
// fingerprints (findings filed by what became of them, the verdict and the
// settings that produced it), its JSON forms, and the comparison itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arms/arms.hpp"
#include "arms/check_records.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::meta {
struct MetaOptions;
}

namespace quorvex::arms {

// Compact JSON text of the page's embedded values.
std::string allowed_unreached_json(std::span<const AllowedUnreached> list);
std::string compare_mode_json(CompareMode mode);

// A finding for `key` with both arms' values and states, the reason, and no
// token matches.
Finding finding(std::string_view key, const Fingerprint& baseline, const Fingerprint& capture,
                std::string_view reason);

// Compares two arm fingerprints key by key. Never fails: every fault of the
// records becomes a finding. The result is not finished.
ArmCheck check_mapped(const Fingerprint& baseline, const Fingerprint& capture, std::span<const std::string> vary,
                      std::span<const std::string> ignore, const FingerprintMap* map,
                      std::span<const std::string> allowed);

// Loads the two arm paths and compares them; the first failing load passes
// through. The result is not finished.
Result<ArmCheck> check_loaded(const std::filesystem::path& baseline, const std::filesystem::path& capture,
                              const meta::MetaOptions& options, const FingerprintMap* map, uint64_t limit);

}  // namespace quorvex::arms
