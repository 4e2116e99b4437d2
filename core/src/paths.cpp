/*
 * Turns paths into UTF-8 record text and compares paths by components rather than by characters.
 * components and from_components are the two halves the other helpers build on: starts_with,
 * strip_prefix, parent and file_name split a path, inspect the parts and rejoin them.
 * normalise_path resolves the longest existing prefix with canonical and replays the rest. record
 * makes a normalised path relative to a normalised base, and redact_entry applies record to
 * rewrite absolute paths inside free text. image_dir keeps an entry's folder name within 255
 * bytes.
 */
#include "paths.hpp"

#include "localized.hpp"

#include <algorithm>
#include <system_error>


namespace quorvex::paths {

namespace fs = std::filesystem;

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Number of continuation bytes and the allowed range of the first one
    // (the narrower ranges exclude overlong forms, surrogates and values
    // above U+10FFFF).
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF never start a valid sequence (C0 and C1 could only encode overlong
      // forms), so each such byte becomes one replacement on its own.
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const auto d = static_cast<unsigned char>(s[j]);
      // Only the first continuation byte uses the narrowed range; later ones take the plain
      // 80..BF. Example: for E0 9F 80, E0 needs A0..BF next, so it stops at 9F. E0 becomes one
      // U+FFFD, and 9F and 80 are then each replaced separately.
      const unsigned char l = got == 0 ? lo : 0x80;
      const unsigned char h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    // A complete sequence is kept; an incomplete one (its maximal valid
    // prefix) becomes one replacement character.
    if (got == need)
      out.append(s.substr(i, j - i));
    else
      out.append(kReplacement);
    // i moves past the valid prefix only, so the byte that broke the sequence is read again as a
    // new start. An ASCII byte that follows a truncated lead byte is therefore kept.
    i = j;
  }
  return out;
}

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

std::string portable(const fs::path& path) {
  std::string text = display(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string record(const fs::path& path, const fs::path& base, bool absolute) {
  const fs::path normal = normalise_path(path);
  if (absolute) return portable(normal);
  const auto p = components(normal);
  const auto b = components(normalise_path(base));
  // When exactly one side is empty, or the first components differ (a root against a relative
  // start), no relative form exists and the absolute text is returned.
  if (p.empty() != b.empty() || (!p.empty() && p.front() != b.front())) return portable(normal);
  size_t common = 0;
  while (common < p.size() && common < b.size() && p[common] == b[common]) ++common;
  std::vector<Component> rel;
  // Each base component beyond the shared prefix costs one "..". Example: path /a/b/c against base
  // /a/x/y shares / and a, which gives ../../b/c.
  for (size_t i = common; i < b.size(); ++i) rel.push_back({ComponentKind::ParentDir, ".."});
  rel.insert(rel.end(), p.begin() + static_cast<std::ptrdiff_t>(common), p.end());
  // Path and base normalised to the same components.
  if (rel.empty()) return ".";
  return portable(from_components(rel));
}

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    from = at + needle.size();
  }
  // from stays 0 only when there was no match, because needle is non-empty; the text is then left
  // as it is without copying.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::function<void(std::string&)> redact_entry(std::vector<fs::path> known, fs::path base) {
  return [known = std::move(known), base = std::move(base)](std::string& text) {
    for (const auto& path : known) {
      // Both the spelling as given and the resolved form are tried, because the text may hold
      // either.
      std::vector<fs::path> variants{path, normalise_path(path)};
      std::error_code ec;
      // A file's directory is added as well, so that messages naming only its folder are rewritten
      // too. An error from the check just leaves the directory out.
      if (fs::is_regular_file(path, ec)) {
        if (auto dir = parent(path); dir && !dir->empty()) variants.push_back(normalise_path(*dir));
      }
      for (const auto& variant : variants) {
        if (!variant.is_absolute()) continue;
        replace_all(text, display(variant), record(variant, base, false));
      }
    }
  };
}

std::string image_dir(std::string_view name) {
  constexpr size_t kNameMax = 255;  // bytes of one file name
  constexpr std::string_view kSuffix = ".d";
  constexpr size_t kDigestDigits = 16;
  const size_t slash = name.rfind('/');
  const size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  // Only the last component, after the final '/', is limited; the earlier components pass through
  // unchanged.
  if (name.size() - last + kSuffix.size() <= kNameMax) return std::string(name) + std::string(kSuffix);
  // keep is the byte offset of the cut: 255 minus ".d", the 16 digest digits and '~'. Example: a
  // 300-byte last component starting at offset 0 keeps 236 bytes, and 236 + 1 + 16 + 2 = 255.
  size_t keep = last + kNameMax - kSuffix.size() - kDigestDigits - 1;
  // Back to the first byte of a character: UTF-8 continuation bytes are 10xxxxxx.
  while (keep > last && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  // If keep landed on a continuation byte, the loop above moved it back to the lead byte. The
  // whole character is then dropped, so the component can end up to three bytes shorter than 255.
  std::string out(name.substr(0, keep));
  out += '~';
  out += localized::digest(name).substr(0, kDigestDigits);
  out += kSuffix;
  return out;
}

std::vector<Component> components(const fs::path& path) {
  const std::string& s = path.native();
  std::vector<Component> out;
  if (!s.empty() && s.front() == '/')
    out.push_back({ComponentKind::Root, "/"});
  else if (s == "." || s.starts_with("./"))
    out.push_back({ComponentKind::CurDir, "."});
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    const std::string_view part(s.data() + pos, next - pos);
    // Empty parts from repeated or trailing separators are dropped, as are inner "." parts. A
    // "..", even the first one, is kept as its own kind.
    if (part == "..")
      out.push_back({ComponentKind::ParentDir, ".."});
    else if (!part.empty() && part != ".")
      out.push_back({ComponentKind::Normal, std::string(part)});
    pos = next + 1;
  }
  return out;
}

fs::path from_components(std::span<const Component> parts) {
  std::string s;
  for (const auto& c : parts) {
    if (c.kind == ComponentKind::Root) {
      // A root resets the text, so any components placed before it are discarded.
      s.assign(1, '/');
      continue;
    }
    // No separator is added after the root's "/", so Root followed by "a" gives "/a", not "//a".
    if (!s.empty() && s.back() != '/') s.push_back('/');
    s += c.text;
  }
  return fs::path(std::move(s));
}

bool starts_with(const fs::path& path, const fs::path& prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  if (q.size() > p.size() || !std::equal(q.begin(), q.end(), p.begin())) return std::nullopt;
  return from_components(std::span(p).subspan(q.size()));
}

std::optional<fs::path> parent(const fs::path& path) {
  auto parts = components(path);
  // A path of just "." or ".." gives the empty path, since that single component is popped like a
  // name.
  if (parts.empty() || parts.back().kind == ComponentKind::Root) return std::nullopt;
  parts.pop_back();
  return from_components(parts);
}

std::optional<std::string> file_name(const fs::path& path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::nullopt;
  return parts.back().text;
}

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
  for (;;) {
    std::error_code ec;
    // canonical fails while any component is missing. Each failure peels off the last component
    // and retries, so the loop stops at the longest existing prefix.
    fs::path resolved = fs::canonical(cur, ec);
    if (!ec) {
      out = paths::components(resolved);
      break;
    }
    auto parts = paths::components(cur);
    if (parts.empty() || (parts.back().kind != paths::ComponentKind::Normal &&
                          parts.back().kind != paths::ComponentKind::ParentDir)) {
      // Even what was left at the start could not be resolved. If nothing was peeled, the path is
      // returned as built; otherwise the unresolved remainder is used as it stands.
      if (rest.empty()) return cur;
      out = std::move(parts);
      break;
    }
    rest.push_back(std::move(parts.back()));
    parts.pop_back();
    cur = paths::from_components(parts);
  }
  // The set-aside components are replayed outermost first. A ".." drops the previous component but
  // never a root, so /a/missing/../b becomes /a/b when only /a exists.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (it->kind == paths::ComponentKind::ParentDir) {
      if (!out.empty() && out.back().kind != paths::ComponentKind::Root) out.pop_back();
    } else {
      out.push_back(std::move(*it));
    }
  }
  return paths::from_components(out);
}

}  // namespace quorvex::paths
