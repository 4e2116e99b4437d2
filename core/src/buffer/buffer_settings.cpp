/*
 * Gives each buffer kind its default threshold and reads a BufferSpec either as a keyed record or
 * as a positional array checked for length.
 */
#include "buffer/buffer_settings.hpp"

#include <fmt/format.h>

namespace quorvex::buffer {

double default_threshold(BufferKind kind) {
  switch (kind) {
    case BufferKind::depth: return 0.01;
    case BufferKind::normal: return 1.0;
    case BufferKind::motion: return 0.5;
    case BufferKind::mask:
    case BufferKind::id: return 0.0;
  }
  // Reached only for a value outside the listed enumerators.
  return 0.0;
}

}  // namespace quorvex::buffer

namespace quorvex::json {

namespace {
constexpr size_t kBufferSpecFields = 7;
}

JsonStatus Codec<buffer::BufferSpec>::read(Reader& r, buffer::BufferSpec& out) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  // Any input other than an array goes to the keyed reader.
  if (*kind != Kind::Array) return config::read_described(r, out);
  // Positional: every one of the seven values must be given; values after the
  // seventh are ignored.
  Value items;
  if (auto st = r.buffer(items); !st) return st;
  auto& a = items.as_array();
  if (a.size() < kBufferSpecFields)
    return fail(err::invalid_length(a.size(), fmt::format("struct BufferSpec with {} elements", kBufferSpecFields)));
  // Drops the surplus values, so nine values become seven before the described reader runs over
  // them.
  a.resize(kBufferSpecFields);
  return detail::run_content(items, [&](Reader& c) { return config::read_described(c, out); });
}

}  // namespace quorvex::json
