// The media record written whole: its generic value with the deferred tile
// lists put in place, or its compact text with those lists written straight
// from their columns.
#include <charconv>
#include <span>

#include "evidence_quality/spatial.hpp"
#include "media/mod.hpp"

namespace quorvex::media {

namespace {

namespace spatial = evidence_quality::spatial;

using Pending = std::vector<const DeferredTiles*>;

// The value at `path` below `v`, or nullptr when the path leads nowhere.
json::Value* at(json::Value& v, std::span<const std::string> path) {
  json::Value* here = &v;
  for (const std::string& step : path) {
    if (here->is_object()) {
      here = here->find(step);
    } else if (here->is_array()) {
      size_t i = 0;
      const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), i);
      if (ec != std::errc() || end != step.data() + step.size() || i >= here->as_array().size()) return nullptr;
      here = &here->as_array()[i];
    } else {
      return nullptr;
    }
    if (here == nullptr) return nullptr;
  }
  return here;
}

// The lists of `pending` whose path goes on through `step` at `depth`.
Pending through(const Pending& pending, std::string_view step, size_t depth) {
  Pending out;
  for (const DeferredTiles* d : pending)
    if (d->path[depth] == step) out.push_back(d);
  return out;
}

// Writes `v` as json::write_compact_sorted does; a pending list whose path
// ends here is written in place of the value.
void write(std::string& out, const json::Value& v, const Pending& pending, size_t depth) {
  for (const DeferredTiles* d : pending)
    if (d->path.size() == depth) return spatial::append_capture_tiles_json(out, *d->tiles);
  if (pending.empty() || !(v.is_object() || v.is_array())) {
    out += json::write_compact_sorted(v);
    return;
  }
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const json::Member* m : json::members_in_key_order(v.as_object())) {
      if (!first) out += ',';
      first = false;
      json::append_quoted_json(out, m->key);
      out += ':';
      write(out, m->value, through(pending, m->key, depth), depth + 1);
    }
    out += '}';
    return;
  }
  out += '[';
  const json::Array& elements = v.as_array();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    write(out, elements[i], through(pending, std::to_string(i), depth), depth + 1);
  }
  out += ']';
}

}  // namespace

json::Value record_value(const Record& record) {
  json::Value v = json::to_value(record);
  for (const DeferredTiles& d : record.deferred)
    if (json::Value* slot = at(v, d.path)) *slot = spatial::capture_tiles_value(*d.tiles);
  return v;
}

uint64_t record_text_size(const Record& record) {
  uint64_t size = json::write_compact_sorted(json::to_value(record)).size();
  constexpr uint64_t kPlaceholder = 4;  // the null each list replaces
  for (const DeferredTiles& d : record.deferred) size += spatial::capture_tiles_json_size(*d.tiles) - kPlaceholder;
  return size;
}

std::string record_text(const Record& record) {
  const json::Value v = json::to_value(record);
  Pending pending;
  uint64_t tiles = 0;
  for (const DeferredTiles& d : record.deferred) {
    pending.push_back(&d);
    tiles += spatial::capture_tiles_json_size(*d.tiles);
  }
  // Room for the lists up front, so that the text never grows by copying them.
  constexpr uint64_t kRestOfRecord = 4 << 20;
  std::string out;
  if (tiles > 0) out.reserve(size_t(tiles + kRestOfRecord));
  write(out, v, pending, 0);
  return out;
}

}  // namespace quorvex::media
