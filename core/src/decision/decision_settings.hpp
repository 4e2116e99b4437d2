#pragma once
// The decisions settings record: the `decisions` table of the run
// configuration, which defines no keys and is not used.

namespace quorvex::decision {

struct DecisionsConfig {
  bool operator==(const DecisionsConfig&) const = default;
};

template <class V>
void describe(V& v, DecisionsConfig&) {
  v.name("DecisionsConfig");
}

}  // namespace quorvex::decision
