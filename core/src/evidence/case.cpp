/*
 * Builds evidence-case records from files and checks them. A case's identity is the digest of a
 * reduced JSON value: it leaves out volatile report members, artifact paths, timings, intent
 * provenance and facts that are not measured or declared, so reruns of the same comparison give
 * the same case_id. ArtifactRef::from_file and Measurement::from_report read and hash files.
 * report_identity_value writes canonical bytes straight from a report value without copying it.
 * EvidenceCase::validate first recomputes the identity and then applies each rule in order,
 * returning the first failure.
 */
#include "evidence/case.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <system_error>

#include "threads.hpp"

#include "evidence_quality/evidence_quality.hpp"
#include "paths.hpp"
#include "report/report.hpp"
#include "report_links.hpp"
#include "root_policy/io.hpp"

namespace quorvex::evidence::case_ {

namespace fs = std::filesystem;

namespace msg {
constexpr std::string_view kDuplicateId = "empty or duplicate evidence ID";
constexpr std::string_view kArtifactPath = "artifact paths must be nonempty and use / separators";
constexpr std::string_view kStaleCaseId = "stale case_id";
constexpr std::string_view kInputsAndScope = "case needs inputs and a nonempty scope";
constexpr std::string_view kScopeDiffers = "measurement scope differs from case scope";
constexpr std::string_view kVersions = "measurement versions are required";
constexpr std::string_view kNativeSamples = "invalid native sample description";
constexpr std::string_view kNoMatchingRequest = "proposal has no matching request";
constexpr std::string_view kPairSchema = "expected a supported pair-report schema";
constexpr std::string_view kMeasuredScope = "measurement scope must name existing report entries";
constexpr std::string_view kFactIdentity = "facts need identity, name and units";
constexpr std::string_view kModelObservation = "model observations must identify actual response content";
constexpr std::string_view kFactNumbers = "fact numbers must be finite";
constexpr std::string_view kObservationDependence = "fact observation dependence must match its references";
constexpr std::string_view kIntentIdentity = "intent requires identity and objective";
constexpr std::string_view kDeclarations = "declarations need a key and reason";
constexpr std::string_view kCriteria = "criteria need fact references and units";
constexpr std::string_view kCriterionNumbers = "criterion numbers must be finite";
constexpr std::string_view kReportFact = "report fact has a different semantic source";
constexpr std::string_view kObservationRef = "unknown fact observation reference";
}  // namespace msg

namespace {

// These are dropped at the top level of a report's identity only; members with the same names
// deeper in the value are kept.
constexpr std::array<std::string_view, 5> kVolatileMembers = {"generated_at_unix", "generated_at",
                                                              "generated_at_utc", "report_id", "source_refs"};
// Also dropped, but only when the report's schema canonicalizes to the pair-report schema.
constexpr std::array<std::string_view, 2> kPairReportDirs = {"baseline_dir", "capture_dir"};
// Wall-clock durations measured while an entry was made: they differ on every
// run of the same comparison, so like the generation times they stay out of
// the identity, though the report still carries them.
constexpr std::string_view kDiagnostics = "diagnostics";
constexpr std::string_view kDiagnosisElapsed = "elapsed_ms";
constexpr std::string_view kShift = "shift";
constexpr std::string_view kShiftElapsed = "estimate_ms";

// Erases every member with this key, including duplicates, not just the first one found.
void remove_member(json::Value& object, std::string_view key) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

template <class S>
ContractStatus unique_of(std::span<const S> ids) {
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (std::string_view(id).empty() || !seen.insert(std::string_view(id)).second)
      return require(false, msg::kDuplicateId);
  return {};
}

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i` (invalid bytes count as one non-space
// code point each).
char32_t decode_at(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte, or 0xF8 and above, gives 0. The following bytes are
  // taken without checking their top bits.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence cut off by the end of the text, advances one byte and yields
  // U+FFFD. That is not white space, so is_blank returns false.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x7F>>2 = 0x1F for two bytes. For example, é is
  // C3 A9: 0xC3&0x1F = 3, then (3<<6)|(0xA9&0x3F) = 0xC0|0x29 = 0xE9.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Returns null for a non-object, so callers can chain lookups on values of any shape.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// The `sha256` member of an artifact reference value, or null.
json::Value digest_of(const json::Value& artifact) {
  // A reference without a sha256 member reduces to JSON null instead of failing.
  const json::Value* d = member(artifact, "sha256");
  return d ? *d : json::Value();
}

// The intent value with its provenance removed and its file references
// reduced to their digests (an available intent only).
json::Value reduced_intent(json::Value intent) {
  // Anything that is not an object with an object under "value" is returned untouched.
  json::Value* value = intent.is_object() ? intent.find("value") : nullptr;
  if (!value || !value->is_object()) return intent;
  remove_member(*value, "provenance");
  // A null source stays null. A non-null source becomes its digest, and so does each mask. A
  // mask_sources that is not an array is left as it is.
  if (json::Value* source = value->find("source"); source && !source->is_null()) *source = digest_of(*source);
  if (json::Value* masks = value->find("mask_sources"); masks && masks->is_array())
    for (auto& m : masks->as_array()) m = digest_of(m);
  return intent;
}

// Keeps the id, the content and sidecar digests, and the sample, capture and build descriptions,
// but no paths, so moving the files keeps the case_id. The order of sidecars counts.
json::Value input_identity(const Input& input) {
  json::Value v = json::Value::object();
  v.insert("id", json::Value(input.id));
  v.insert("content", json::Value(input.content.sha256.text()));
  json::Value sidecars = json::Value::array();
  for (const auto& s : input.sidecars) sidecars.push_back(json::Value(s.sha256.text()));
  v.insert("sidecars", std::move(sidecars));
  v.insert("native_samples", json::to_value(input.native_samples));
  v.insert("capture", json::to_value(input.capture));
  v.insert("build", json::to_value(input.build));
  return v;
}

}  // namespace

// Both overloads share one template, so owned strings and views are checked alike.
ContractStatus unique(std::span<const std::string> ids) { return unique_of(ids); }
ContractStatus unique(std::span<const std::string_view> ids) { return unique_of(ids); }

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!is_white_space(decode_at(text, i))) return false;
  return true;
}

bool NativeSamples::is_valid() const {
  return width > 0 && height > 0 && !channels.empty() && !sample_type.empty() && !color.empty();
}

// ---- artifact references --------------------------------------------------------

namespace {
// The directory a recorded path is made relative to: the anchor's parent, or
// the current directory for an anchor without one.
fs::path anchor_base(const fs::path& anchor) {
  // An empty anchor, or one equal to its own root, uses the current directory. "case.json" has an
  // empty parent and also gives ".", while "out/case.json" gives "out".
  if (anchor.empty() || anchor == anchor.root_path()) return ".";
  fs::path parent = anchor.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

ContractResult<std::string> read_bytes(const fs::path& path) {
  auto bytes = root_policy::io::read(path);
  if (!bytes) return std::unexpected(ContractError::io(bytes.error().message()));
  return std::string(bytes->begin(), bytes->end());
}

// A report read back: a bounded regular file, refused past the record limit
// before anything of the rest is read.
ContractResult<std::string> read_report(const fs::path& path) {
  auto bytes = evidence_quality::read_named(path, evidence_quality::kRecordByteLimit);
  if (!bytes) {
    return std::unexpected(ContractError::io(evidence_quality::read_failure(bytes.error())));
  }
  return std::string(bytes->begin(), bytes->end());
}
}  // namespace

ContractResult<ArtifactRef> ArtifactRef::from_file(const fs::path& path, const fs::path& anchor, bool absolute) {
  std::error_code ec;
  // canonical fails when the path does not exist, so the recorded path is of an existing,
  // symlink-resolved file. The bytes are read through the path as given.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ContractError::io(ec));
  const std::string recorded = paths::record(resolved, anchor_base(anchor), absolute);
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The digest is of the raw file bytes, not of any parsed form.
  return ArtifactRef{recorded, Digest::of_bytes(std::string_view(*bytes))};
}

ContractStatus ArtifactRef::validate() const {
  return require(!path.empty() && path.find('\\') == std::string::npos, msg::kArtifactPath);
}

// ---- measurement -------------------------------------------------------------------

ContractResult<Measurement> Measurement::from_report(const fs::path& report_path, const fs::path& anchor,
                                                     std::vector<std::string> entry_ids, std::string metric_version,
                                                     std::string config_version) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(report_path, ec);
  if (ec) return std::unexpected(ContractError::io(ec));
  // Goes through the bounded reader, so an oversized report fails before it is parsed or hashed.
  auto bytes = read_report(report_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The file digest and the read-back with its identity run side by side.
  // The read-back is one walk that is also the duplicate-key check: its
  // refusal is that check's when the text holds a key twice.
  const std::string_view text(*bytes);
  // Each optional is written by one task only and read after parallel_invoke returns, so no lock
  // is needed.
  std::optional<Digest> file_digest;
  std::optional<decltype(report::Report::deserialize_unique_keys(text))> report;
  std::optional<ContractResult<Digest>> semantic;
  threads::parallel_invoke([&] { file_digest.emplace(Digest::of_bytes(text)); },
                       [&] {
                         report.emplace(report::Report::deserialize_unique_keys(text));
                         // The identity is computed only for a successful read-back. Otherwise
                         // semantic stays empty, and the JSON error return below fires before
                         // semantic is read.
                         if (*report) semantic.emplace(report_identity(**report));
                       });
  // A parse refusal, including a duplicate key, takes precedence over the schema, scope and
  // identity errors.
  if (!*report) return std::unexpected(ContractError::json(report->error()));
  const auto& read_back = **report;
  // Schema aliases are mapped to their canonical name before the comparison, so an alias of the
  // pair-report schema is accepted.
  if (report_links::canonical_of(read_back.schema) != report::kReportSchema)
    return std::unexpected(ContractError::invalid(std::string(msg::kPairSchema)));
  // Every requested id must name some entry. An empty id list, or a report with no entries, fails.
  // Repeated ids pass here but are refused later by validate's uniqueness check on scope.
  const bool names_entries =
      !entry_ids.empty() && !read_back.entries.empty() &&
      std::ranges::all_of(entry_ids, [&](const std::string& id) {
        return std::ranges::any_of(read_back.entries, [&](const report::Entry& e) { return e.name == id; });
      });
  if (!names_entries) return std::unexpected(ContractError::invalid(std::string(msg::kMeasuredScope)));
  // An identity failure is reported only after the schema and scope checks have passed.
  if (!*semantic) return std::unexpected(std::move(semantic->error()));
  Measurement m;
  // Passes false for absolute, where from_file takes the caller's choice.
  m.report = ArtifactRef{paths::record(resolved, anchor_base(anchor), false), std::move(*file_digest)};
  m.semantic_sha256 = std::move(**semantic);
  m.entry_ids = std::move(entry_ids);
  m.metric_version = std::move(metric_version);
  m.config_version = std::move(config_version);
  return m;
}

ContractResult<Digest> Measurement::report_identity(const report::Report& report) {
  // Goes through the report's JSON value, so a report struct and its file text reduce the same
  // way.
  return report_identity_value(report.to_value());
}

ContractResult<Digest> Measurement::report_identity_owned(json::Value value) { return report_identity_value(value); }

namespace {

bool listed(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The canonical text of an object without the members named in `dropped`;
// `member` writes each kept member's value.
template <class Member>
void append_object_without(std::string& out, const json::Value& object, std::span<const std::string_view> dropped,
                           Member&& member) {
  out += '{';
  bool first = true;
  // Members are walked in key order, as canonical bytes need. A dropped member is skipped before
  // the comma is written, so dropping the first or the last member never leaves a stray comma.
  for (const json::Member* m : json::members_in_key_order(object.as_object())) {
    if (listed(dropped, m->key)) continue;
    if (!first) out += ',';
    first = false;
    json::append_quoted_json(out, m->key);
    out += ':';
    member(*m);
  }
  out += '}';
}

constexpr std::string_view kEntryDropped[] = {"paths"};
constexpr std::string_view kDiagnosisDropped[] = {kDiagnosisElapsed};
constexpr std::string_view kShiftDropped[] = {kShiftElapsed};

// An entry of a pair report without its paths and measured durations.
void append_identity_entry(std::string& out, const json::Value& entry) {
  // An entry that is not an object is written whole.
  if (!entry.is_object()) return json::append_canonical(out, entry);
  // There are three nested levels. An entry drops "paths", its diagnostics object drops
  // elapsed_ms, and diagnostics.shift drops estimate_ms. Any other member, or one of those keys
  // holding a non-object, is written canonically.
  append_object_without(out, entry, kEntryDropped, [&](const json::Member& m) {
    if (m.key != kDiagnostics || !m.value.is_object()) return json::append_canonical(out, m.value);
    append_object_without(out, m.value, kDiagnosisDropped, [&](const json::Member& d) {
      if (d.key != kShift || !d.value.is_object()) return json::append_canonical(out, d.value);
      append_object_without(out, d.value, kShiftDropped, [&](const json::Member& x) { json::append_canonical(out, x.value); });
    });
  });
}

}  // namespace

// The canonical bytes of the reduced value, written straight from `value`:
// the members that identity leaves out are passed over, none is copied. (A
// member written is the last of its key, the one `find` names.)
ContractResult<Digest> Measurement::report_identity_value(const json::Value& value) {
  // A report that is not an object is hashed as a whole, with nothing removed.
  if (!value.is_object()) return canonical::digest(value);
  const json::Value* schema = value.find("schema");
  // A missing or non-string schema is mapped from the empty text. The canonical name is written in
  // place of the stored one, so two aliases of one schema hash alike.
  const std::string canonical(
      report_links::canonical_of(schema && schema->is_string() ? std::string_view(schema->as_string()) : ""));
  const bool pair_report = canonical == report::kReportSchema;
  // dropped holds views of the constant arrays, which live as long as the program.
  std::vector<std::string_view> dropped(kVolatileMembers.begin(), kVolatileMembers.end());
  if (pair_report) dropped.insert(dropped.end(), kPairReportDirs.begin(), kPairReportDirs.end());
  std::string bytes;
  append_object_without(bytes, value, dropped, [&](const json::Member& m) {
    if (m.key == "schema") return json::append_quoted_json(bytes, canonical);
    // Only a pair report's entries array is reduced entry by entry. For other schemas, entries is
    // written whole.
    if (!pair_report || m.key != "entries" || !m.value.is_array()) return json::append_canonical(bytes, m.value);
    bytes += '[';
    for (size_t i = 0; i < m.value.as_array().size(); ++i) {
      if (i) bytes += ',';
      append_identity_entry(bytes, m.value.as_array()[i]);
    }
    bytes += ']';
  });
  // The built bytes are hashed with of_bytes, the same hash canonical::digest applies to its
  // bytes.
  return Digest::of_bytes(std::string_view(bytes));
}

// ---- facts and intent ------------------------------------------------------------

bool operator==(const FactValue& a, const FactValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    // NaN counts as equal to NaN here, unlike with ==, so a record holding NaN still compares
    // equal to a copy of itself. +0 and -0 are equal.
    case FactValue::Type::Number: return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case FactValue::Type::Boolean: return a.boolean == b.boolean;
    case FactValue::Type::Text: return a.text == b.text;
    case FactValue::Type::Aggregate: return a.aggregate == b.aggregate;
  }
  // Reached only for a type value outside the four named ones.
  return false;
}

json::Value Fact::semantic() const {
  // The fact's JSON without its artifact reference (path and digest), so the same fact read from a
  // moved or rewritten file keeps the case identity.
  json::Value v = json::to_value(*this);
  remove_member(v, "artifact");
  return v;
}

ContractStatus Fact::validate() const {
  if (auto s = require(!id.empty() && !name.empty() && !units.empty(), msg::kFactIdentity); !s) return s;
  if (auto s = artifact.validate(); !s) return s;
  if (auto s = value.validate(); !s) return s;
  // A model observation's source_identity must be the digest of the artifact it was read from.
  if (source == FactSource::ModelObservation)
    if (auto s = require(source_identity == artifact.sha256, msg::kModelObservation); !s) return s;
  // Only an available numeric value is checked. NaN and both infinities fail.
  if (value.is_available() && value.value.type == FactValue::Type::Number)
    if (auto s = require(std::isfinite(value.value.number), msg::kFactNumbers); !s) return s;
  // This holds in both directions: a fact flagged as depending on observations must list refs, and
  // a fact listing refs must be flagged.
  return require(depends_on_model_observation == !observation_refs.empty(), msg::kObservationDependence);
}

std::string compact_criteria(const std::vector<Criterion>& criteria) { return json::to_compact(criteria); }

// ---- identity --------------------------------------------------------------------

ContractResult<Digest> EvidenceCase::identity() const {
  // The members may be inserted in any order, since canonical::digest writes keys sorted.
  json::Value id = json::Value::object();
  json::Value inputs_value = json::Value::array();
  for (const auto& input : inputs) inputs_value.push_back(input_identity(input));
  id.insert("inputs", std::move(inputs_value));

  json::Value m = json::Value::object();
  // Only the report's semantic digest is used, not its path or file digest, so a rewrite with new
  // timings keeps the id.
  m.insert("semantic_sha256", json::Value(measurement.semantic_sha256.text()));
  m.insert("entry_ids", json::to_value(measurement.entry_ids));
  m.insert("metric_version", json::Value(measurement.metric_version));
  m.insert("config_version", json::Value(measurement.config_version));
  id.insert("measurement", std::move(m));

  id.insert("scope", json::to_value(scope));
  id.insert("effective_config", json::to_value(effective_config));
  id.insert("calibration", json::to_value(calibration));
  id.insert("intent", reduced_intent(json::to_value(intent)));
  id.insert("validity", json::to_value(validity));

  json::Value facts_value = json::Value::array();
  // Facts of any other source, model observations among them, are left out, so adding model output
  // does not change the case_id.
  for (const auto& fact : facts)
    if (fact.source == FactSource::Measured || fact.source == FactSource::Declared)
      facts_value.push_back(fact.semantic());
  id.insert("facts", std::move(facts_value));
  id.insert("limits", json::to_value(limits));
  return canonical::digest(id);
}

// Call this after any change to an identified field, or validate fails with "stale case_id". On
// error, case_id keeps its old value.
ContractStatus EvidenceCase::refresh_id() {
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  case_id = std::move(*id);
  return {};
}

// ---- validation ------------------------------------------------------------------

ContractStatus EvidenceCase::validate() const {
  // Identity comes first: an edit made without refresh_id fails here before any other rule is
  // tried.
  auto id = identity();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto s = require(case_id == *id, msg::kStaleCaseId); !s) return s;
  if (auto s = require(!inputs.empty() && !scope.entries.empty(), msg::kInputsAndScope); !s) return s;
  {
    std::vector<std::string_view> ids;
    for (const auto& input : inputs) ids.push_back(input.id);
    if (auto s = unique(ids); !s) return s;
  }
  // Scope entries must be nonempty and distinct, and measurement.entry_ids must equal them, in the
  // same order.
  if (auto s = unique(scope.entries); !s) return s;
  if (auto s = require(measurement.entry_ids == scope.entries, msg::kScopeDiffers); !s) return s;
  if (auto s = measurement.report.validate(); !s) return s;
  if (auto s = require(!measurement.metric_version.empty() && !measurement.config_version.empty(), msg::kVersions);
      !s)
    return s;
  if (auto s = calibration.validate(); !s) return s;
  if (auto s = intent.validate(); !s) return s;
  for (const auto& input : inputs) {
    if (auto s = input.content.validate(); !s) return s;
    for (const auto& sidecar : input.sidecars)
      if (auto s = sidecar.validate(); !s) return s;
    if (auto s = input.native_samples.validate(); !s) return s;
    if (auto s = input.capture.validate(); !s) return s;
    if (auto s = input.build.validate(); !s) return s;
    // The sample description is checked only when it is available; otherwise it is not looked at.
    if (input.native_samples.is_available())
      if (auto s = require(input.native_samples.value.is_valid(), msg::kNativeSamples); !s) return s;
  }
  if (intent.is_available()) {
    const Intent& i = intent.value;
    // An objective made only of Unicode white space counts as missing.
    if (auto s = require(!i.id.empty() && !is_blank(i.objective), msg::kIntentIdentity); !s) return s;
    if (i.source)
      if (auto s = i.source->validate(); !s) return s;
    for (const auto& mask : i.mask_sources)
      if (auto s = mask.validate(); !s) return s;
    for (const auto& change : i.expected_changes)
      if (auto s = require(!change.key.empty() && !is_blank(change.reason), msg::kDeclarations); !s) return s;
    {
      std::vector<std::string_view> ids;
      for (const auto& c : i.criteria) ids.push_back(c.id);
      if (auto s = unique(ids); !s) return s;
    }
    for (const auto& c : i.criteria) {
      if (auto s = require(!c.fact_id.empty() && !c.units.empty(), msg::kCriteria); !s) return s;
      if (c.expected.type == FactValue::Type::Number)
        if (auto s = require(std::isfinite(c.expected.number), msg::kCriterionNumbers); !s) return s;
    }
  }
  {
    std::vector<std::string_view> ids;
    for (const auto& fact : facts) ids.push_back(fact.id);
    if (auto s = unique(ids); !s) return s;
  }
  for (const auto& fact : facts) {
    if (auto s = fact.validate(); !s) return s;
    // Only a measured fact read from this case's own report file, matched by byte digest, must
    // carry the report's semantic digest. Measured facts from other files are not tied to it.
    if (fact.source == FactSource::Measured && fact.artifact.sha256 == measurement.report.sha256)
      if (auto s = require(fact.source_identity == measurement.semantic_sha256, msg::kReportFact); !s) return s;
    for (const auto& ref : fact.observation_refs) {
      // Each ref must name a model-observation fact of this case. A ref to a measured or declared
      // fact fails. This is a linear search per ref.
      const bool known = std::ranges::any_of(
          facts, [&](const Fact& f) { return f.source == FactSource::ModelObservation && f.id == ref; });
      if (auto s = require(known, msg::kObservationRef); !s) return s;
    }
  }
  {
    std::vector<std::string_view> ids;
    // Request ids are compared by their digest text.
    for (const auto& request : requests) ids.push_back(request.request_id.text());
    if (auto s = unique(ids); !s) return s;
  }
  for (const auto& request : requests)
    if (auto s = request.validate_for(*this); !s) return s;
  for (const auto& proposal : proposals) {
    // Since request ids are unique, the first match is the only request this proposal can answer.
    auto answered = std::ranges::find_if(
        requests, [&](const request::DecisionRequest& r) { return r.request_id == proposal.request_id; });
    if (auto s = require(answered != requests.end(), msg::kNoMatchingRequest); !s) return s;
    if (auto s = proposal.validate_for(*answered); !s) return s;
  }
  for (const auto& decision : human_decisions)
    if (auto s = decision.validate_for(*this); !s) return s;
  // Every next action must name this case_id, so actions left over from an earlier identity fail.
  for (const auto& action : next_actions)
    if (auto s = action.validate_for(case_id); !s) return s;
  return {};
}

}  // namespace quorvex::evidence::case_

namespace quorvex::json {

using evidence::case_::FactValue;

namespace {
constexpr std::string_view kFactValueExpected = "adjacently tagged enum FactValue";
constexpr std::string_view kFactValueKeys = "\"type\" or \"value\"";
}  // namespace

JsonStatus Codec<FactValue>::read(Reader& r, FactValue& out) {
  // Reset first, so a failed read leaves a default value rather than a partial one.
  out = FactValue{};
  std::optional<size_t> type;
  std::optional<Value> content;
  // The two keys may arrive in either order. The value is buffered so it can be decoded once the
  // type is known.
  auto st = r.read_map(kFactValueExpected, [&](MapAccess& m) -> JsonStatus {
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (key == "type") {
        // A repeated key is refused rather than overwritten.
        if (type) return fail(err::duplicate_field("type"));
        if (auto v = m.value(); !v) return v;
        auto tagged = r.read_identifier("variant identifier", [&](const Identifier& id) -> JsonStatus {
          // A numeric variant index is refused; only a name selects the variant.
          if (id.index) return fail(err::invalid_type(Unexpected::unsigned_(*id.index), "variant identifier"));
          auto idx = detail::match_variant(id, evidence::case_::kFactValueTypeNames);
          if (!idx) return fail(std::move(idx.error()));
          type = *idx;
          return {};
        });
        if (!tagged) return tagged;
      } else if (key == "value") {
        if (content) return fail(err::duplicate_field("value"));
        if (auto v = m.value(); !v) return v;
        content.emplace();
        if (auto b = r.buffer(*content); !b) return b;
      } else {
        return fail(err::invalid_value(Unexpected::str(key), kFactValueKeys));
      }
    }
  });
  // A read that fails while walking the map is passed on before the missing-field checks.
  if (!st) return st;
  if (!type) return fail(err::missing_field("type"));
  if (!content) return fail(err::missing_field("value"));
  // The index of the matched name becomes the enum value, so kFactValueTypeNames must list the
  // names in enum order.
  out.type = static_cast<FactValue::Type>(*type);
  switch (out.type) {
    case FactValue::Type::Number: return from_content(*content, out.number);
    case FactValue::Type::Boolean: return from_content(*content, out.boolean);
    case FactValue::Type::Text: return from_content(*content, out.text);
    case FactValue::Type::Aggregate: return from_content(*content, out.aggregate);
  }
  return {};
}

void Codec<FactValue>::write(Writer& w, const FactValue& v) {
  w.begin_object();
  // Writes type before value; reading accepts the two keys in either order.
  w.key("type");
  w.string(evidence::case_::kFactValueTypeNames[static_cast<size_t>(v.type)]);
  w.key("value");
  switch (v.type) {
    case FactValue::Type::Number: w.f64(v.number); break;
    case FactValue::Type::Boolean: w.boolean(v.boolean); break;
    case FactValue::Type::Text: w.string(v.text); break;
    case FactValue::Type::Aggregate: Codec<evidence::case_::Aggregate>::write(w, v.aggregate); break;
  }
  w.end_object();
}

Value Codec<FactValue>::to_value(const FactValue& v) {
  Value out = Value::object();
  out.insert("type", Value(std::string(evidence::case_::kFactValueTypeNames[static_cast<size_t>(v.type)])));
  switch (v.type) {
    // Numbers go through Codec<double>::to_value, so values that are not finite take whatever form
    // that codec gives.
    case FactValue::Type::Number: out.insert("value", Codec<double>::to_value(v.number)); break;
    case FactValue::Type::Boolean: out.insert("value", Value(v.boolean)); break;
    case FactValue::Type::Text: out.insert("value", Value(v.text)); break;
    case FactValue::Type::Aggregate: out.insert("value", json::to_value(v.aggregate)); break;
  }
  return out;
}

}  // namespace quorvex::json
