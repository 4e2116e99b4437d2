/*
 * Parses and validates the capture-layer settings. Hand-written number parsers feed
 * parse_layer_spec, which turns NAME=PREDICATE text into a name and a Predicate built by the
 * matching factory, and every parsed predicate then has to pass Predicate::validate.
 * Policy::validate applies the same predicate rule to a configured scope and limits a manifest
 * name to one path component. Every refusal is an invalid-configuration error carrying one of the
 * fixed messages below.
 */
#include "evidence_quality/layers_settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "config/glob.hpp"

namespace quorvex::evidence_quality::layers {

namespace msg {
constexpr const char* kInvalidPredicate = "invalid layer predicate";
constexpr const char* kNoEquals = "mask layer requires NAME=PREDICATE";
constexpr const char* kEmptyName = "layer name is empty";
constexpr const char* kUnknownKeyword = "predicate must be id=, label=, material=, mask, above= or range=";
constexpr const char* kBadId = "ID must be a native unsigned integer";
constexpr const char* kBadAbove = "above requires a numeric threshold";
constexpr const char* kRangeForm = "range=min,max";
constexpr const char* kBadRange = "invalid range";
constexpr const char* kManifest = "manifest must be a plain sidecar filename";
constexpr const char* kEmptyScopeLayer = "scope layer is empty";
}  // namespace msg

namespace {

// Upper bound on the IDs in one ids predicate; validate refuses a longer list, so a spec accepts
// at most this many comma-separated IDs.
constexpr size_t kMaxIds = 65536;

Error invalid(const char* m) { return Error::invalid_configuration(m); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An unsigned 32-bit decimal: an optional single "+", then one or more digits.
std::optional<uint32_t> parse_id(std::string_view s) {
  // Only one sign is stripped, so "++5" and "-5" fail at the digit check, and an empty text or a
  // lone "+" fails on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v small: before a step it is at most UINT32_MAX, so v*10+9
    // still fits in 64 bits. "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Only `a` is lowercased, so `b` must already be lowercase; the callers pass lowercase literals,
// which lets "INF" and "Infinity" match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The common decimal float syntax, plus inf, infinity and nan in any case.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -INFINITY : INFINITY;
  if (iequals(body, "nan")) return negative ? -NAN : NAN;
  // digits [. digits] [e [sign] digits], with digits on at least one side of the point
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // An empty body or a lone "." is refused here; "5." and ".5" pass, with digits on one side only.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as a second point or a trailing letter, refuses the whole text.
  if (i != body.size()) return std::nullopt;
  // from_chars refuses a leading "+" and a bare trailing "."; hand it a tidy copy.
  std::string tidy(body);
  // The body is not empty here because at least one digit was counted; ".5" becomes "0.5". The
  // sign was stripped above and is applied again on return.
  if (tidy.front() == '.') tidy.insert(tidy.begin(), '0');
  double v = 0.0;
  auto r = std::from_chars(tidy.data(), tidy.data() + tidy.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a float parser would.
    v = std::strtod(tidy.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != tidy.data() + tidy.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

Predicate Predicate::labels(std::string pattern) {
  Predicate p;
  p.kind = PredicateKind::labels;
  p.pattern = std::move(pattern);
  return p;
}
Predicate Predicate::ids(std::vector<uint32_t> values) {
  Predicate p;
  p.kind = PredicateKind::ids;
  p.values = std::move(values);
  return p;
}
Predicate Predicate::range(double min, double max) {
  Predicate p;
  p.kind = PredicateKind::range;
  p.min = min;
  p.max = max;
  return p;
}
Predicate Predicate::above(double threshold) {
  Predicate p;
  p.kind = PredicateKind::above;
  p.threshold = threshold;
  return p;
}
Predicate Predicate::mask() { return Predicate{}; }

// The rule for each kind: a labels pattern must be non-empty and compile as a glob, ids needs 1 to
// kMaxIds values, range needs finite min <= max, and above needs a finite threshold. Mask always
// passes. The NaN and infinities that parse_float accepts are refused here.
Status Predicate::validate() const {
  bool ok = true;
  switch (kind) {
    case PredicateKind::labels: ok = !pattern.empty() && config::compile_glob(pattern).has_value(); break;
    case PredicateKind::ids: ok = !values.empty() && values.size() <= kMaxIds; break;
    case PredicateKind::range: ok = std::isfinite(min) && std::isfinite(max) && min <= max; break;
    case PredicateKind::above: ok = std::isfinite(threshold); break;
    case PredicateKind::mask: break;
  }
  if (ok) return {};
  return fail(invalid(msg::kInvalidPredicate));
}

// The text is split at the first "=", so "floor=range=0.5,2" gives the name "floor" and
// Predicate::range(0.5, 2).
Result<std::pair<std::string, Predicate>> parse_layer_spec(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return fail(invalid(msg::kNoEquals));
  std::string name(text.substr(0, eq));
  if (name.empty()) return fail(invalid(msg::kEmptyName));
  const std::string_view rest = text.substr(eq + 1);
  Predicate pred;
  // Three characters is the shortest keyword form ("id="), so anything shorter, including an empty
  // predicate, is refused.
  if (rest.size() < 3) return fail(invalid(msg::kUnknownKeyword));
  if (starts_with(rest, "id=")) {
    std::vector<uint32_t> ids;
    std::string_view list = rest.substr(3);
    // Each comma-separated piece must parse on its own, so an empty piece, as in "1,,2" or "1,",
    // is refused. Duplicate IDs are kept.
    for (;;) {
      const size_t comma = list.find(',');
      auto id = parse_id(list.substr(0, comma));
      if (!id) return fail(invalid(msg::kBadId));
      ids.push_back(*id);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    pred = Predicate::ids(std::move(ids));
  } else if (rest.size() >= 6) {
    if (starts_with(rest, "label=")) {
      // The pattern text is kept as given; an empty one, as in "floor=label=", is refused by
      // validate below.
      pred = Predicate::labels(std::string(rest.substr(6)));
    } else if (rest.size() >= 9 && starts_with(rest, "material=")) {
      pred = Predicate::labels(std::string(rest.substr(9)));
    } else if (starts_with(rest, "above=")) {
      auto v = parse_float(rest.substr(6));
      if (!v) return fail(invalid(msg::kBadAbove));
      pred = Predicate::above(*v);
    } else if (starts_with(rest, "range=")) {
      const std::string_view r = rest.substr(6);
      const size_t comma = r.find(',');
      // The text is split at the first comma, so "range=1,2,3" leaves "2,3" as the max, which
      // parse_float refuses.
      if (comma == std::string_view::npos) return fail(invalid(msg::kRangeForm));
      auto lo = parse_float(r.substr(0, comma));
      auto hi = parse_float(r.substr(comma + 1));
      if (!lo || !hi) return fail(invalid(msg::kBadRange));
      pred = Predicate::range(*lo, *hi);
    } else {
      return fail(invalid(msg::kUnknownKeyword));
    }
  } else if (rest == "mask") {
    pred = Predicate::mask();
  } else {
    return fail(invalid(msg::kUnknownKeyword));
  }
  if (auto s = pred.validate(); !s) return fail(s.error());
  return std::pair<std::string, Predicate>{std::move(name), std::move(pred)};
}

Status Policy::validate() const {
  if (manifest) {
    const std::string& m = *manifest;
    // The manifest name must be a single path component: it may not be empty, "." or "..", and may
    // contain neither kind of separator.
    if (m.empty() || m == "." || m == ".." || m.find('/') != std::string::npos || m.find('\\') != std::string::npos)
      return fail(invalid(msg::kManifest));
  }
  if (scope) {
    if (scope->layer.empty()) return fail(invalid(msg::kEmptyScopeLayer));
    // A configured scope's predicate is held to the same rule as one parsed from text; the mode
    // needs no check.
    if (auto s = scope->predicate.validate(); !s) return s;
  }
  return {};
}

}  // namespace quorvex::evidence_quality::layers
