/*
 * Validates an embedding model contract, writes it as compact canonical JSON whose digest is its
 * identity, and scores pairs of vectors by cosine. validate runs the shared export checks, then
 * the family rules, then semantic::validate on the derived cache manifest, then the calibration,
 * so the first rule broken supplies the error. contract_text builds its text member by member with
 * canonical numbers. cosine and sum_of_squares accumulate in the same order, so cosine_of_sums
 * gives the same score by either route.
 */
#include "general/embedding/embedding.hpp"

#include <algorithm>
#include <cmath>

#include "localized.hpp"

namespace quorvex::general::embedding {

namespace {

// The two accepted families; only the joint one carries a text tower and fixed pins.
constexpr std::string_view kImageOnly = "dinov2-small";
constexpr std::string_view kJoint = "siglip2-base";

// Lowercase hex only: a string of any length other than 64, or with an uppercase letter, fails.
bool hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool between(std::size_t n, std::size_t lo, std::size_t hi) { return n >= lo && n <= hi; }

// Checks shared by both families: input and output names of 1 to 256 bytes, each size side from 1
// to 1024, finite means, finite positive std devs, and 1 to 4096 dimensions. A NaN std fails
// through isfinite.
bool export_ok(const Model& m) {
  if (m.schema != kSchema || (m.family != kImageOnly && m.family != kJoint)) return false;
  if (m.artifact.license != "Apache-2.0" || m.artifact.format != "onnx") return false;
  if (!between(m.input.size(), 1, 256) || !between(m.output.size(), 1, 256)) return false;
  if (!std::all_of(m.size.begin(), m.size.end(), [](std::uint32_t s) { return s >= 1 && s <= 1024; })) return false;
  if (!std::all_of(m.mean.begin(), m.mean.end(), [](float v) { return std::isfinite(v); })) return false;
  if (!std::all_of(m.std_dev.begin(), m.std_dev.end(), [](float v) { return std::isfinite(v) && v > 0.0f; }))
    return false;
  return m.dimensions >= 1 && m.dimensions <= 4096;
}

// Requires m.text to be set; validate checks that before calling. Pins the joint family to 224x224
// input, mean and std all 0.5, 768 dimensions, 64 tokens padded with id 0, fixed tensor names and
// formats, and no calibration.
bool joint_pins_ok(const Model& m) {
  const TextModel& t = *m.text;
  const auto half = [](float v) { return v == 0.5f; };
  return m.dimensions == 768 && m.size[0] == 224 && m.size[1] == 224 && std::all_of(m.mean.begin(), m.mean.end(), half) &&
         std::all_of(m.std_dev.begin(), m.std_dev.end(), half) && t.length == 64 && t.pad_id == 0 &&
         t.input == "input_ids" && t.output == "embedding" && t.artifact.format == "onnx" &&
         t.tokenizer.format == "tokenizer" && t.artifact.license == "Apache-2.0" &&
         t.tokenizer.license == "Apache-2.0" && !m.calibration.has_value();
}

// Needs a hex digest, a scope of 1 to 4096 bytes, and 1 to 16 bands whose minimums lie in [-1, 1]
// and strictly rise. Minimums 0.2 then 0.5 pass; 0.5 then 0.5 fail.
bool calibration_ok(const Calibration& c) {
  if (!hex64(c.corpus_sha256) || !between(c.scope.size(), 1, 4096) || !between(c.bands.size(), 1, 16)) return false;
  for (std::size_t i = 0; i < c.bands.size(); ++i) {
    const Band& b = c.bands[i];
    if (!std::isfinite(b.minimum) || b.minimum < -1.0 || b.minimum > 1.0) return false;
    if (!between(b.label.size(), 1, 128)) return false;
    if (i > 0 && !(b.minimum > c.bands[i - 1].minimum)) return false;
  }
  return true;
}

Error refuse(std::string_view sentence) { return Error::invalid_configuration(std::string(sentence)); }

}  // namespace

semantic::ModelManifest cache_manifest(const Model& c) {
  semantic::ModelManifest m;
  m.schema = "quorvex-region-models.v1";
  m.status = "supplied_export_unqualified";
  m.runtime = "ONNX Runtime 1.22";
  m.source = "explicit embedding model contract";
  m.provider = "CPU f32";
  // Artifacts go in image, text, tokenizer order; an image-only contract lists just one.
  m.artifacts.push_back(c.artifact);
  if (c.text) {
    m.artifacts.push_back(c.text->artifact);
    m.artifacts.push_back(c.text->tokenizer);
  }
  m.limitations = {"checkpoint/export parity and calibration qualification require external receipts"};
  return m;
}

Result<void> validate(const Model& m) {
  if (!export_ok(m)) return fail(refuse("invalid embedding export interface"));
  // Family rules come after the shared checks. A joint contract needs a text tower that meets its
  // pins, and an image-only one must have no text tower.
  if (m.family == kJoint) {
    if (!m.text) return fail(refuse("joint text tower required"));
    if (!joint_pins_ok(m)) return fail(refuse("invalid SigLIP 2 joint interface"));
  } else if (m.text) {
    return fail(refuse("image-only family cannot supply text tower"));
  }
  if (auto st = semantic::validate(cache_manifest(m)); !st) return st;
  if (m.calibration && !calibration_ok(*m.calibration)) return fail(refuse("invalid supplied embedding calibration"));
  return {};
}

namespace {

// Non-finite values are written as null. The separate float overload gives mean and std their
// 32-bit shortest digits rather than the double's.
void put_number(std::string& out, float v) {
  if (std::isfinite(v)) out += json::text::canonical_number(v);
  else out += "null";
}

void put_number(std::string& out, double v) {
  if (std::isfinite(v)) out += json::text::canonical_number(v);
  else out += "null";
}

template <class T, std::size_t N>
void put_numbers(std::string& out, const std::array<T, N>& values) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    // Floats go through put_number; integers, as in size, are written plain by to_string.
    if constexpr (std::is_floating_point_v<T>) put_number(out, values[i]);
    else out += std::to_string(values[i]);
  }
  out += ']';
}

void put_key(std::string& out, std::string_view key) {
  json::append_quoted_json(out, key);
  out += ':';
}

}  // namespace

// identity hashes this text, so changing any member's order, spelling or number form changes the
// identity of every contract.
std::string contract_text(const Model& m) {
  std::string out = "{";
  put_key(out, "schema");
  json::append_quoted_json(out, m.schema);
  out += ',';
  put_key(out, "family");
  json::append_quoted_json(out, m.family);
  out += ',';
  put_key(out, "artifact");
  json::write_compact(m.artifact, out);
  out += ',';
  put_key(out, "input");
  json::append_quoted_json(out, m.input);
  out += ',';
  put_key(out, "output");
  json::append_quoted_json(out, m.output);
  out += ',';
  put_key(out, "size");
  put_numbers(out, m.size);
  out += ',';
  put_key(out, "mean");
  put_numbers(out, m.mean);
  out += ',';
  put_key(out, "std");
  put_numbers(out, m.std_dev);
  out += ',';
  put_key(out, "dimensions");
  out += std::to_string(m.dimensions);
  out += ',';
  put_key(out, "calibration");
  if (!m.calibration) {
    out += "null";
  } else {
    const Calibration& c = *m.calibration;
    out += '{';
    put_key(out, "corpus_sha256");
    json::append_quoted_json(out, c.corpus_sha256);
    out += ',';
    put_key(out, "scope");
    json::append_quoted_json(out, c.scope);
    out += ',';
    put_key(out, "bands");
    out += '[';
    for (std::size_t i = 0; i < c.bands.size(); ++i) {
      if (i > 0) out += ',';
      out += '{';
      put_key(out, "minimum");
      put_number(out, c.bands[i].minimum);
      out += ',';
      put_key(out, "label");
      json::append_quoted_json(out, c.bands[i].label);
      out += '}';
    }
    out += "]}";
  }
  if (m.text) {
    // The text tower holds no floats: the record writer's compact text is its form.
    out += ',';
    put_key(out, "text");
    json::write_compact(*m.text, out);
  }
  out += '}';
  return out;
}

std::string identity(const Model& contract) { return localized::digest(contract_text(contract)); }

double sum_of_squares(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) {
    const double d = static_cast<double>(x);
    s += d * d;
  }
  return s;
}

// The negated test also refuses a NaN norm. aa = 0 gives norm 0 and is refused, and isinf catches
// aa * bb overflowing. The clamp pulls a quotient that rounding carried just outside [-1, 1] back
// into range.
Result<double> cosine_of_sums(double aa, double bb, double ab) {
  const double norm = std::sqrt(aa * bb);
  if (!(norm > 1e-12) || std::isinf(norm) || !std::isfinite(ab)) return fail(refuse("invalid embedding"));
  const double c = ab / norm;
  return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
}

Result<double> cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() > kMaxDimensions || a.size() != b.size()) return fail(refuse("embedding dimension mismatch"));
  double aa = 0.0, bb = 0.0, ab = 0.0;
  // Squares add in the same index order as in sum_of_squares, so aa here matches it bit for bit.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = static_cast<double>(a[i]);
    const double y = static_cast<double>(b[i]);
    aa += x * x;
    bb += y * y;
    ab += x * y;
  }
  return cosine_of_sums(aa, bb, ab);
}

}  // namespace quorvex::general::embedding
