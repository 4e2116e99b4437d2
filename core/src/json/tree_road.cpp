// Reading records from a tree: a parsed JSON value (keys in byte order, the
// last of repeated keys), buffered content (document order, repeats kept) or
// a TOML document (positions and key paths in messages).
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "json.hpp"

namespace quorvex::json::detail {

namespace {

// Singular only for 1: 1 gives "1 element in sequence", 2 gives "2 elements in sequence".
std::string in_sequence_text(size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}
std::string in_map_text(size_t n) {
  return n == 1 ? std::string("1 element in map") : fmt::format("{} elements in map", n);
}

// Walks an in-memory Value: cur_ is the value the next read applies to, and seq and map save and
// restore every cursor field, so nested reads unwind to the outer state. The road chooses the
// behaviour: Value sorts keys and drops repeats and refuses unread extras, Content keeps document
// order, accepts numeric variant indices and reports extras by count, and Toml adds key paths and
// positions to errors. The tree must outlive the road, since every cursor points into it.
class TreeRoad final : public Reader, private SeqAccess, private MapAccess {
 public:
  TreeRoad(const Value& root, Road road) : cur_(&root), road_(road) {}

  Road road() const override { return road_; }

  // Never fails here, because the value is already in memory.
  JsonResult<Kind> peek() override { return cur_->kind(); }
  bool next_is_datetime() override { return cur_->is_datetime(); }

  JsonStatus read_bool(std::string_view expected, FunctionRef<JsonStatus(bool)> visit) override {
    // Errors raised inside the visitor also pass through fixed, so on TOML they gain a path and a
    // position.
    if (cur_->is_bool()) return fixed(visit(cur_->as_bool()));
    return fixed(refused(expected));
  }

  JsonStatus read_number(std::string_view expected, FunctionRef<JsonStatus(const Number&)> visit) override {
    Number n;
    switch (cur_->kind()) {
      case Kind::U64: n.kind = Number::Kind::U64; n.u = cur_->as_u64(); break;
      case Kind::I64: n.kind = Number::Kind::I64; n.i = cur_->as_i64(); break;
      case Kind::F64: n.kind = Number::Kind::F64; n.f = cur_->as_f64(); break;
      default: return fixed(refused(expected));
    }
    return fixed(visit(n));
  }

  JsonStatus read_string(std::string_view expected, FunctionRef<JsonStatus(std::string_view)> visit) override {
    // A TOML date-time reads as its text where a string is expected.
    if (cur_->is_string()) return fixed(visit(cur_->as_string()));
    return fixed(refused(expected));
  }

  JsonStatus read_identifier(std::string_view expected, FunctionRef<JsonStatus(const Identifier&)> visit) override {
    // Date-times are strings that read_string accepts but identifiers refuse. Only Content takes
    // an unsigned number, passed as an index with empty text so match_variant bounds-checks it.
    if (cur_->is_string() && !cur_->is_datetime()) return fixed(visit(Identifier{cur_->as_string(), std::nullopt}));
    if (road_ == Road::Content && cur_->kind() == Kind::U64)
      return fixed(visit(Identifier{std::string_view{}, cur_->as_u64()}));
    return fixed(refused(expected));
  }

  // Never consumes or fails; it only reports whether the current value is null.
  JsonResult<bool> read_null() override { return cur_->is_null(); }

  JsonStatus read_unit(std::string_view expected) override {
    // Null is unit on every road; an empty object is unit on Content and Toml; an empty array is
    // unit only on Toml.
    if (cur_->is_null()) return {};
    // Buffered content and TOML also take an empty object as unit.
    if (road_ != Road::Value && cur_->is_object() && cur_->as_object().empty()) return {};
    // A TOML file may also write the unit as an empty array: `metric = { max = [] }`.
    if (road_ == Road::Toml && cur_->is_array() && cur_->as_array().empty()) return {};
    return fixed(refused(expected));
  }

  JsonStatus read_seq(std::string_view expected, FunctionRef<JsonStatus(SeqAccess&)> body) override {
    if (!cur_->is_array()) return fixed(refused(expected));
    return fixed(seq(body));
  }

  JsonStatus read_map(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> body) override {
    if (!cur_->is_object()) return fixed(refused(expected));
    return fixed(map(body));
  }

  JsonStatus read_struct(std::string_view expected, FunctionRef<JsonStatus(MapAccess&)> keyed,
                         FunctionRef<JsonStatus(SeqAccess&)> positional) override {
    // An array goes to the positional reader and an object to the keyed reader; any other kind is
    // refused.
    if (cur_->is_array()) return fixed(seq(positional));
    if (cur_->is_object()) return fixed(map(keyed));
    return fixed(refused(expected));
  }

  JsonStatus read_enum(FunctionRef<JsonStatus(const Identifier&)> variant) override {
    if (cur_->is_string() && !cur_->is_datetime()) return fixed(variant(Identifier{cur_->as_string(), std::nullopt}));
    if (cur_->is_object()) {
      const auto& o = cur_->as_object();
      // {} and {"a":null,"b":null} both fail. The name is judged first; then cur_ and path_ move
      // to the member's value so a refused unit names that member on TOML.
      if (o.size() != 1) return fixed(fail(err::invalid_value(Unexpected::map(), "map with a single key")));
      if (auto st = variant(Identifier{o[0].key, std::nullopt}); !st) return fixed(std::move(st));
      const Value* saved = cur_;
      cur_ = &o[0].value;
      path_.push_back(o[0].key);
      auto st = read_unit(road_ == Road::Content ? "unit variant" : "unit");
      path_.pop_back();
      cur_ = saved;
      return fixed(std::move(st));
    }
    return fixed(refused("string or map"));
  }

  JsonStatus buffer(Value& out) override {
    // Only the Value road hands out a sorted copy; Content and Toml copy the value as it stands.
    out = road_ == Road::Value ? sorted(*cur_) : *cur_;
    return {};
  }
  // Nothing to consume in a tree, so skipping is a no-op; skip_value below is one for the same
  // reason.
  JsonStatus skip() override { return {}; }
  JsonStatus refuse(std::string_view expected) override { return fixed(refused(expected)); }

 private:
  // SeqAccess
  JsonResult<bool> next() override {
    // container_ is set by seq. The TOML path's last segment becomes "[i]" for the element just
    // taken.
    const auto& a = container_->as_array();
    if (index_ >= a.size()) return false;
    cur_ = &a[index_++];
    if (road_ == Road::Toml) set_path_index(index_ - 1);
    return true;
  }
  size_t taken() const override { return index_; }

  // MapAccess
  JsonResult<bool> next_key(std::string& key) override {
    // Cleared first, so the end of the map or a failed step is not blamed on the previous member.
    in_member_ = false;
    if (index_ >= members_.size()) return false;
    const Member* m = members_[index_++];
    key = m->key;
    // The value is held until value() is called, so a key refused before its value is read can
    // still point at that value in a TOML error.
    pending_ = &m->value;
    if (road_ == Road::Toml) path_.back() = m->key;
    in_member_ = true;
    return true;
  }
  JsonStatus value() override {
    cur_ = pending_;
    return {};
  }
  JsonStatus skip_value() override { return {}; }

  void set_path_index(size_t i) { path_.back() = fmt::format("[{}]", i); }

  JsonStatus refused(std::string_view expected) const {
    return fail(err::invalid_type(Unexpected::of(*cur_), expected));
  }

  // TOML errors carry the key path and the place of the value reached.
  JsonStatus fixed(JsonStatus st) const {
    // Only TOML errors without a known position are changed. Keys are joined with '.', index
    // segments are appended directly, and empty segments (a container with nothing taken yet) are
    // skipped: {"server","ports","[2]"} gives "server.ports[2]". The position is that of cur_.
    if (st || road_ != Road::Toml) return st;
    JsonError e = std::move(st.error());
    if (!e.position().known()) {
      std::string path;
      for (const auto& seg : path_) {
        if (seg.empty()) continue;
        if (!path.empty() && seg[0] != '[') path += '.';
        path += seg;
      }
      e.set_key_path(std::move(path));
      e.set_position(cur_->position());
    }
    return fail(std::move(e));
  }

  // An error from the body wins over the leftover check. A 3-element array with 2 taken fails on
  // Content as invalid_length(3, "2 elements in sequence") and on Value as "fewer elements in
  // array"; Toml ignores the extras.
  JsonStatus seq(FunctionRef<JsonStatus(SeqAccess&)> body) {
    const Value* saved_container = container_;
    const Value* saved_cur = cur_;
    const size_t saved_index = index_;
    container_ = cur_;
    index_ = 0;
    path_.emplace_back();
    auto st = body(*this);
    const size_t taken_count = index_;
    const size_t total = container_->as_array().size();
    path_.pop_back();
    container_ = saved_container;
    index_ = saved_index;
    cur_ = saved_cur;
    if (!st) return st;
    if (taken_count < total) {
      if (road_ == Road::Value) return fail(err::invalid_length(total, "fewer elements in array"));
      if (road_ == Road::Content) return fail(err::invalid_length(total, in_sequence_text(taken_count)));
    }
    return {};
  }

  JsonStatus map(FunctionRef<JsonStatus(MapAccess&)> body) {
    std::vector<const Member*> saved_members = std::move(members_);
    const Value* saved_cur = cur_;
    const Value* saved_pending = pending_;
    const size_t saved_index = index_;
    const bool saved_in_member = in_member_;
    members_.clear();
    const auto& o = cur_->as_object();
    members_.reserve(o.size());
    for (const auto& m : o) members_.push_back(&m);
    // A stable sort keeps document order among equal keys, and the loop keeps the last of each
    // run: keys b, a, b' sort to a, b, b', which reduces to a, b'.
    if (road_ == Road::Value && !keys_ascending(o)) {
      // As a sorted map holds them: byte order, the last of repeated keys.
      std::stable_sort(members_.begin(), members_.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      std::vector<const Member*> unique;
      for (size_t i = 0; i < members_.size(); ++i)
        if (i + 1 == members_.size() || members_[i + 1]->key != members_[i]->key) unique.push_back(members_[i]);
      members_ = std::move(unique);
    }
    index_ = 0;
    in_member_ = false;
    path_.emplace_back();
    auto st = body(*this);
    const size_t taken_count = index_;
    const size_t total = members_.size();
    // Done before path_.pop_back, so the path still ends with the refused key and the position
    // moves to that member's value.
    if (!st && road_ == Road::Toml && in_member_) {
      // A refused member (unknown or repeated key): name it and its place.
      cur_ = pending_;
      st = fixed(std::move(st));
    }
    path_.pop_back();
    members_ = std::move(saved_members);
    index_ = saved_index;
    in_member_ = saved_in_member;
    pending_ = saved_pending;
    cur_ = saved_cur;
    if (!st) return st;
    // The same leftover rule as seq, counted in members: for example, invalid_length(4, "1 element
    // in map") on Content.
    if (taken_count < total) {
      if (road_ == Road::Value) return fail(err::invalid_length(total, "fewer elements in map"));
      if (road_ == Road::Content) return fail(err::invalid_length(total, in_map_text(taken_count)));
    }
    return {};
  }

  // The value the next read applies to; each read method tests its kind.
  const Value* cur_;
  Road road_;
  // The array seq is walking; next() indexes into it.
  const Value* container_ = nullptr;
  // The value of the last key returned, read only once value() is called.
  const Value* pending_ = nullptr;
  // Pointers into the open object's members, deduplicated and in byte order on the Value road.
  std::vector<const Member*> members_;
  // Position of the next element or member, shared by seq and map and saved around each of them.
  size_t index_ = 0;
  // True while a key has been returned whose value may still be refused; map uses it to place a
  // TOML error at that member.
  bool in_member_ = false;
  // TOML key-path segments, one per open container; its last entry is overwritten as members and
  // elements are taken.
  std::vector<std::string> path_;
};

// ---------------------------------------------------------------------------
// TOML documents as values.

Position toml_position(const toml::node& n) {
  // Uses the line and column where the node's source begins.
  const auto& src = n.source();
  return Position{static_cast<uint32_t>(src.begin.line), static_cast<uint32_t>(src.begin.column)};
}

// Tables become objects in table iteration order and arrays become arrays. Every integer becomes
// an I64 value, even a positive one. Dates, times and date-times are streamed to text and flagged
// as date-times, so string reads accept them but identifiers refuse them. Each node is stamped
// with its source position.
Value from_toml_node(const toml::node& n) {
  Value out;
  if (const auto* t = n.as_table()) {
    out = Value::object();
    for (const auto& [k, v] : *t) out.push(std::string(k.str()), from_toml_node(v));
  } else if (const auto* a = n.as_array()) {
    out = Value::array();
    for (const auto& e : *a) out.push_back(from_toml_node(e));
  } else if (const auto* s = n.as_string()) {
    out = Value(std::string(s->get()));
  } else if (const auto* i = n.as_integer()) {
    out = Value(static_cast<int64_t>(i->get()));
  } else if (const auto* f = n.as_floating_point()) {
    out = Value(f->get());
  } else if (const auto* b = n.as_boolean()) {
    out = Value(b->get());
  } else {
    std::ostringstream os;
    if (const auto* d = n.as_date()) os << d->get();
    else if (const auto* tm = n.as_time()) os << tm->get();
    else if (const auto* dt = n.as_date_time()) os << dt->get();
    out = Value(os.str());
    out.set_datetime(true);
  }
  out.set_position(toml_position(n));
  return out;
}

}  // namespace

JsonStatus run_value(const Value& v, FunctionRef<JsonStatus(Reader&)> body) {
  // The road points into `v`, so `v` must outlive `body`.
  TreeRoad road(v, Reader::Road::Value);
  return body(road);
}

JsonStatus run_content(const Value& v, FunctionRef<JsonStatus(Reader&)> body) {
  TreeRoad road(v, Reader::Road::Content);
  return body(road);
}

JsonStatus run_toml(std::string_view toml_text, FunctionRef<JsonStatus(Reader&)> body) {
  // `doc` lives until body returns, so the road's pointers into it stay valid.
  auto doc = toml_to_value(toml_text);
  if (!doc) return fail(std::move(doc.error()));
  TreeRoad road(*doc, Reader::Road::Toml);
  return body(road);
}

}  // namespace quorvex::json::detail

namespace quorvex::json {

JsonResult<Value> toml_to_value(std::string_view toml_text) {
  try {
    // toml::parse reports bad input by throwing parse_error, which is turned below into a syntax
    // error at the place it names.
    toml::table t = toml::parse(toml_text);
    Value v = detail::from_toml_node(t);
    // The root table takes position 1:1, the start of the text.
    v.set_position(Position{1, 1});
    return v;
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return fail(JsonError::syntax(std::string(e.description()),
                                  Position{static_cast<uint32_t>(b.line), static_cast<uint32_t>(b.column)}));
  }
}

}  // namespace quorvex::json
