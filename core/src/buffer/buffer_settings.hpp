#pragma once
// Auxiliary render-buffer comparison rules (the `buffer` array of
// tables). No buffer comparison is computed: the run configuration refuses a
// non-empty list, but the records are read and looked up.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/codecs.hpp"
#include "config/settings_report.hpp"
#include "evidence_quality/layers_settings.hpp"

namespace quorvex::buffer {

enum class BufferKind { depth, normal, motion, mask, id };
inline constexpr std::string_view kBufferKindNames[] = {"depth", "normal", "motion", "mask", "id"};
constexpr std::span<const std::string_view> enum_names(BufferKind) { return kBufferKindNames; }

// The kind's threshold when a buffer rule names none.
double default_threshold(BufferKind kind);

struct BufferSpec {
  std::optional<evidence_quality::layers::Policy> capture_layers;
  std::string glob;
  BufferKind kind = BufferKind::depth;
  std::string encoding;
  double scale = 1.0;
  report::Metric metric = report::Metric::Mean;
  std::optional<double> threshold;

  // The rule's own threshold, whatever its value, else its kind's default.
  double effective_threshold() const { return threshold ? *threshold : default_threshold(kind); }

  bool operator==(const BufferSpec&) const = default;
};

// Keyed, a buffer rule needs `glob` and `kind`; positional, it needs all
// seven values (the codec below refuses a shorter array).
template <class V>
void describe(V& v, BufferSpec& b) {
  using json::opt::defaulted;
  v.name("BufferSpec");
  v.field("capture_layers", b.capture_layers);
  v.field("glob", b.glob);
  v.field("kind", b.kind);
  v.field("encoding", b.encoding, defaulted);
  v.field("scale", b.scale, defaulted);
  v.field("metric", b.metric, defaulted);
  v.field("threshold", b.threshold);
}

}  // namespace quorvex::buffer

template <>
struct quorvex::json::Codec<quorvex::buffer::BufferKind> : quorvex::config::UnitEnumCodec<quorvex::buffer::BufferKind> {};

template <>
struct quorvex::json::Codec<quorvex::buffer::BufferSpec> {
  static JsonStatus read(Reader& r, quorvex::buffer::BufferSpec& out);
  static void write(Writer& w, const quorvex::buffer::BufferSpec& v) { quorvex::config::write_described(w, v); }
  static Value to_value(const quorvex::buffer::BufferSpec& v) { return quorvex::config::described_value(v); }
};
