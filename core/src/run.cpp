/*
 * Resolves a path that may not exist by canonicalising its longest existing leading part and
 * replaying the rest of the path lexically.
 */
#include "run.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "paths.hpp"

namespace quorvex::run {

namespace fs = std::filesystem;

fs::path normalise_path(const fs::path& path) {
  fs::path cur = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) cur = cwd / path;
  }
  // Trailing components set aside while the path does not resolve, innermost first.
  std::vector<paths::Component> rest;
  std::vector<paths::Component> out;
  // Each failed canonical() sets one trailing part aside: /a/missing/../b tries /a/missing/..,
  // /a/missing, then /a, and replays missing, .., b onto /a to give /a/b.
  for (;;) {
    std::error_code ec;
    fs::path resolved = fs::canonical(cur, ec);
    if (!ec) {
      out = paths::components(resolved);
      break;
    }
    auto parts = paths::components(cur);
    if (parts.empty() || (parts.back().kind != paths::ComponentKind::Normal &&
                          parts.back().kind != paths::ComponentKind::ParentDir)) {
      // A root, a "." or no part left stops the search; with nothing set aside, the absolutised
      // input comes back unchanged.
      if (rest.empty()) return cur;
      out = std::move(parts);
      break;
    }
    rest.push_back(std::move(parts.back()));
    parts.pop_back();
    cur = paths::from_components(parts);
  }
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (it->kind == paths::ComponentKind::ParentDir) {
      // A ".." never climbs past the root.
      if (!out.empty() && out.back().kind != paths::ComponentKind::Root) out.pop_back();
    } else {
      out.push_back(std::move(*it));
    }
  }
  return paths::from_components(out);
}

}  // namespace quorvex::run
