#pragma once
// The names under which the two arms of a comparison are shown.
#include <string>

namespace quorvex::report {

struct Labels {
  std::string baseline{"baseline"};
  std::string capture{"capture"};
  friend bool operator==(const Labels&, const Labels&) = default;
};

// Both names are required when the record is given; unknown keys are skipped.
template <class V>
void describe(V& v, Labels& l) {
  v.name("Labels");
  v.ignore_unknown_fields();
  v.field("baseline", l.baseline);
  v.field("capture", l.capture);
}

}  // namespace quorvex::report
