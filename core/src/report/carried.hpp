#pragma once
// Records of other subsystems that a report carries whole. Until their own
// readers and writers sit beside the report, such a record is kept as the
// JSON value it was read from: any object (keyed form) or array (positional
// form), written back unchanged. Text reading refuses a key repeated within
// one object, at any depth, so that every carried value has one reading.
#include <string_view>

#include "json.hpp"

namespace quorvex::report {

template <class Tag>
struct Carried {
  json::Value value;

  Carried() = default;
  explicit Carried(json::Value v) : value(std::move(v)) {}
  friend bool operator==(const Carried&, const Carried&) = default;
};

namespace carried {
// The first key repeated within one object of `v`, at any depth, or none.
const std::string* first_repeated_key(const json::Value& v);
}  // namespace carried

// Record names, as the reader's invalid-type messages give them.
namespace tag {
#define QUORVEX_CARRIED_TAG(type, record) \
  struct type {                           \
    static constexpr std::string_view expected = "struct " record; \
  }
QUORVEX_CARRIED_TAG(FieldEvidence, "Report");
QUORVEX_CARRIED_TAG(Layers, "LayerResult");
QUORVEX_CARRIED_TAG(GalleryRegion, "GalleryRegion");
QUORVEX_CARRIED_TAG(Spatial, "SpatialReport");
QUORVEX_CARRIED_TAG(EffectResult, "EffectResult");
QUORVEX_CARRIED_TAG(PixelExclusions, "PixelExclusions");
QUORVEX_CARRIED_TAG(Attribution, "Attribution");
QUORVEX_CARRIED_TAG(BufferResult, "BufferResult");
QUORVEX_CARRIED_TAG(Diagnostics, "Diagnostics");
QUORVEX_CARRIED_TAG(ArmCheck, "Check");
QUORVEX_CARRIED_TAG(PerfDiff, "PerfDiff");
QUORVEX_CARRIED_TAG(PerfError, "PerfError");
QUORVEX_CARRIED_TAG(ExclusionAudit, "ExclusionAudit");
#undef QUORVEX_CARRIED_TAG
}  // namespace tag

}  // namespace quorvex::report

namespace quorvex::json {

template <class Tag>
struct Codec<report::Carried<Tag>> {
  static JsonStatus read(Reader& r, report::Carried<Tag>& out) {
    auto kind = r.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::Object && *kind != Kind::Array) return r.refuse(Tag::expected);
    Value v;
    if (auto st = r.buffer(v); !st) return st;
    if (const std::string* key = report::carried::first_repeated_key(v)) return fail(err::duplicate_field(*key));
    out.value = sorted(v);
    return {};
  }
  static void write(Writer& w, const report::Carried<Tag>& v) { w.value(v.value); }
  static Value to_value(const report::Carried<Tag>& v) { return sorted(v.value); }
};

}  // namespace quorvex::json
