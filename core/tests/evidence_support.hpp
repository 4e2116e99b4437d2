#pragma once
// Fixtures of the evidence tests: a small valid case and a document text
// edited as a JSON value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "evidence/case.hpp"
#include "evidence/document.hpp"
#include "json.hpp"

namespace quorvex::evidence::testing {

using case_::Availability;
using case_::Digest;
using case_::EvidenceCase;

inline Digest digest_of(std::string_view text) { return Digest::of_bytes(text); }

// One input, one scope entry matching the measurement, missing calibration
// and intent, identity stamped.
inline EvidenceCase small_case() {
  EvidenceCase c;
  case_::Input in;
  in.id = "capture:a.png";
  in.content = {"images/a.png.d/capture.png", digest_of("capture")};
  in.native_samples = Availability<case_::NativeSamples>::missing("native samples are described elsewhere");
  in.capture = Availability<case_::JsonMap>::missing("capture not verified");
  in.build = Availability<case_::JsonMap>::missing("build not verified");
  c.inputs.push_back(in);
  c.measurement.report = {"quorvex-report.v1.json", digest_of("report bytes")};
  c.measurement.semantic_sha256 = digest_of("report meaning");
  c.measurement.entry_ids = {"a.png"};
  c.measurement.metric_version = "quorvex-report.v1";
  c.measurement.config_version = "quorvex-config.v1";
  c.scope.entries = {"a.png"};
  c.calibration = Availability<Digest>::missing("no decision calibration supplied");
  c.intent = Availability<case_::Intent>::missing("no structured intent supplied with this measured report");
  c.validity.status = case_::ValidityStatus::Valid;
  c.limits = {"limit one", "limit two"};
  if (!c.refresh_id()) std::abort();
  return c;
}

// The pretty text of a case document after `edit` changed its JSON value.
inline std::string edited_document(const std::function<void(json::Value&)>& edit,
                                   const EvidenceCase& c = small_case()) {
  auto v = json::parse(Document::of_case(c).to_pretty());
  if (!v) std::abort();
  edit(*v);
  return json::write_pretty(*v);
}

inline void remove_key(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

// Success when `message` is empty, else the Invalid error of that message.
inline void expect_rule(const ContractStatus& v, const std::string& message) {
  if (message.empty()) {
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
  } else {
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "invalid evidence: " + message);
  }
}

// One edit of the small case (its identity restamped) and the rule message
// that validation then gives ("" when the case passes).
struct CaseRule {
  std::string label;
  std::function<void(EvidenceCase&)> edit;
  std::string message;
};

inline void check_case_rules(const std::vector<CaseRule>& rules) {
  for (const auto& r : rules) {
    SCOPED_TRACE(r.label);
    EvidenceCase c = small_case();
    r.edit(c);
    ASSERT_TRUE(c.refresh_id());
    expect_rule(c.validate(), r.message);
  }
}

}  // namespace quorvex::evidence::testing
