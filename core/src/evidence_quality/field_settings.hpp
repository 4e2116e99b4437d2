#pragma once
// Settings of the per-ID field attribution (the `render_evidence` table) and
// the object-ID buffer of one side.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/codecs.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quorvex::evidence_quality::field {

struct Policy {
  bool require_scope = false;
  uint64_t top = 5;
  double threshold = 0.02;
  bool export_maps = false;
  // Repeat captures of the baseline arm: directories or single image files.
  std::vector<std::filesystem::path> noise_from;

  // "invalid field top/threshold/repeat count" unless top <= 32, threshold is
  // finite and not negative, and noise_from has 0 or 2 to 32 entries.
  Status validate() const;

  bool operator==(const Policy&) const = default;
};

template <class V>
void describe(V& v, Policy& p) {
  using json::opt::defaulted;
  v.name("Policy");
  v.field("require_scope", p.require_scope, defaulted);
  v.field("top", p.top, defaulted);
  v.field("threshold", p.threshold, defaulted);
  v.field("export_maps", p.export_maps, defaulted);
  v.template field_with<config::PathListCodec>("noise_from", p.noise_from, defaulted);
}

// The object-ID buffer of one side, in memory only.
struct IdLayer {
  std::vector<uint32_t> ids;  // one per pixel, row-major
  std::string provenance;
  std::map<uint32_t, std::string> labels;

  bool operator==(const IdLayer&) const = default;
};

}  // namespace quorvex::evidence_quality::field
