/*
 * Reads one object in which a record's own keys and its flattened Delta keys are mixed. Own keys
 * fill their table slots as they arrive, and every other key is buffered into `aside`. `rest` sees
 * that buffer only after the object closes and the own required keys pass, so an own-key error is
 * reported before any Delta error.
 */
#include "perf/delta.hpp"

#include <algorithm>

namespace quorvex::perf {

json::JsonStatus read_flattened(json::Reader& r, std::string_view expected, json::detail::FieldTable& own,
                                json::FunctionRef<json::JsonStatus(const json::Value&)> rest) {
  using json::fail;
  json::Value aside = json::Value::object();
  auto& slots = own.slots();
  auto keyed = [&](json::MapAccess& m) -> json::JsonStatus {
    std::string key;
    for (;;) {
      auto more = m.next_key(key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.name == key; });
      // A repeated own key fails before its value is read.
      if (slot != slots.end() && slot->seen) return fail(json::err::duplicate_field(slot->name));
      if (auto st = m.value(); !st) return st;
      if (slot == slots.end()) {
        json::Value v;
        if (auto st = r.buffer(v); !st) return st;
        aside.push(key, std::move(v));
        continue;
      }
      slot->seen = true;
      if (auto st = slot->read(r, slot->target, slot->options); !st) return st;
    }
    for (auto& s : slots) {
      // A defaulted slot keeps whatever its target already held.
      if (s.seen || s.options.defaulted) continue;
      if (s.missing_is_none) {
        s.set_none(s.target);
        continue;
      }
      return fail(json::err::missing_field(s.name));
    }
    return rest(aside);
  };
  return r.read_map(expected, keyed);
}

}  // namespace quorvex::perf
