#pragma once
// Files of core/assets/, compiled into the library.
#include <optional>
#include <span>
#include <string_view>

namespace quorvex::assets {

struct Asset {
  const char* name;  // path relative to core/assets, '/'-separated
  std::string_view bytes;
};

std::span<const Asset> all();

inline std::optional<std::string_view> find(std::string_view name) {
  for (const auto& a : all())
    if (name == a.name) return a.bytes;
  return std::nullopt;
}

}  // namespace quorvex::assets
