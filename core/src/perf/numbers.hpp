#pragma once
// Number codecs shared by the performance records. A required number that is
// not finite is written as null; these codecs read that null back as NaN, so
// every record the system writes reads back. Optional numbers use
// std::optional<double> and read null as none.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "json.hpp"

namespace quorvex::perf::numbers {

// One double: a JSON number, or null for NaN.
struct NanIfNull {
  static json::JsonStatus read(json::Reader& r, double& out) {
    auto null = r.read_null();
    if (!null) return json::fail(std::move(null.error()));
    if (*null) {
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
    return json::Codec<double>::read(r, out);
  }
  static void write(json::Writer& w, const double& v) { w.f64(v); }
  static json::Value to_value(const double& v) { return json::Codec<double>::to_value(v); }
};

// Exactly two doubles ("an array of length 2"), each a number or null for NaN.
struct PairNanIfNull {
  static json::JsonStatus read(json::Reader& r, std::array<double, 2>& out) {
    static const std::string expected = json::detail::array_length_text(2);
    return r.read_seq(expected, [&](json::SeqAccess& seq) -> json::JsonStatus {
      for (size_t i = 0; i < 2; ++i) {
        auto more = seq.next();
        if (!more) return json::fail(std::move(more.error()));
        if (!*more) return json::fail(json::err::invalid_length(i, expected));
        if (auto st = NanIfNull::read(r, out[i]); !st) return st;
      }
      return {};
    });
  }
  static void write(json::Writer& w, const std::array<double, 2>& v) {
    json::Codec<std::array<double, 2>>::write(w, v);
  }
  static json::Value to_value(const std::array<double, 2>& v) { return json::Codec<std::array<double, 2>>::to_value(v); }
};

// A list of doubles ("a sequence"), each a number or null for NaN.
struct ListNanIfNull {
  static json::JsonStatus read(json::Reader& r, std::vector<double>& out) {
    out.clear();
    return r.read_seq("a sequence", [&](json::SeqAccess& seq) -> json::JsonStatus {
      for (;;) {
        auto more = seq.next();
        if (!more) return json::fail(std::move(more.error()));
        if (!*more) return {};
        double v = 0;
        if (auto st = NanIfNull::read(r, v); !st) return st;
        out.push_back(v);
      }
    });
  }
  static void write(json::Writer& w, const std::vector<double>& v) { json::Codec<std::vector<double>>::write(w, v); }
  static json::Value to_value(const std::vector<double>& v) { return json::Codec<std::vector<double>>::to_value(v); }
};

// An unsigned machine-word count: the messages name "usize".
struct Usize {
  static json::JsonStatus read(json::Reader& r, uint64_t& out) {
    uint64_t u = 0;
    int64_t i = 0;
    bool neg = false;
    auto st = json::detail::read_integer(r, "usize", 0, std::numeric_limits<uint64_t>::max(), u, i, neg);
    if (!st) return st;
    out = u;
    return {};
  }
  static void write(json::Writer& w, const uint64_t& v) { w.u64(v); }
  static json::Value to_value(const uint64_t& v) { return json::Value(v); }
};

}  // namespace quorvex::perf::numbers
