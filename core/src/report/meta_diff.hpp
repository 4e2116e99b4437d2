#pragma once
// One capture-metadata key compared across the two sides of a pair.
#include <span>
#include <string>

#include "json.hpp"

namespace quorvex::report {

// A side that lacks the key holds "<absent>".
struct MetaDiff {
  std::string key;
  std::string baseline;
  std::string capture;
  friend bool operator==(const MetaDiff&, const MetaDiff&) = default;
};

template <class V>
void describe(V& v, MetaDiff& d) {
  v.name("MetaDiff");
  v.ignore_unknown_fields();
  v.field("key", d.key);
  v.field("baseline", d.baseline);
  v.field("capture", d.capture);
}

// MetaDiff { key: "k", baseline: "b", capture: "c" }
std::string text_form(const MetaDiff& d);
// "[" items separated by ", " "]"; "[]" when empty.
std::string text_form(std::span<const MetaDiff> list);

}  // namespace quorvex::report
