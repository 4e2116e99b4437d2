#pragma once
// The records of the attribution of hot FLIP error to object IDs, as an entry
// of the report carries them. They sit below the report; the attribution
// itself is object_ids.hpp's.
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"

namespace quorvex::object_ids {

// One ID's part of a hotspot's hot error.
struct IdContribution {
  uint32_t id = 0;
  std::string name;
  double error_share = 0;
  uint64_t pixels = 0;
  friend bool operator==(const IdContribution&, const IdContribution&) = default;
};

// The IDs under one hotspot (numbered from 1 in the entry's hotspot order).
struct HotspotAttribution {
  uint64_t hotspot = 0;
  uint64_t measured_hot_pixels = 0;
  std::vector<IdContribution> contributions;
  friend bool operator==(const HotspotAttribution&, const HotspotAttribution&) = default;
};

// The attribution of one ID kind of one entry.
struct Attribution {
  std::string kind;
  std::string image_sha256;
  std::string legend_sha256;
  std::string image_path;   // images/{entry}.d/{kind}-id.png or .exr, relative to the output directory
  std::string legend_path;  // images/{entry}.d/{kind}-id.json
  std::vector<HotspotAttribution> hotspots;
  friend bool operator==(const Attribution&, const Attribution&) = default;
};

template <class V>
void describe(V& v, IdContribution& r) {
  v.name("IdContribution");
  v.ignore_unknown_fields();
  v.field("id", r.id);
  v.field("name", r.name);
  v.field("error_share", r.error_share);
  v.field("pixels", r.pixels);
}

template <class V>
void describe(V& v, HotspotAttribution& r) {
  v.name("HotspotAttribution");
  v.ignore_unknown_fields();
  v.field("hotspot", r.hotspot);
  v.field("measured_hot_pixels", r.measured_hot_pixels);
  v.field("contributions", r.contributions);
}

template <class V>
void describe(V& v, Attribution& r) {
  v.name("Attribution");
  v.ignore_unknown_fields();
  v.field("kind", r.kind);
  v.field("image_sha256", r.image_sha256);
  v.field("legend_sha256", r.legend_sha256);
  v.field("image_path", r.image_path);
  v.field("legend_path", r.legend_path);
  v.field("hotspots", r.hotspots);
}

}  // namespace quorvex::object_ids
