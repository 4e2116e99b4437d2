#pragma once
// Brand colour policy: pinned ICC profiles, brand swatches with one colour
// difference tolerance each, and colour-vision-deficiency pairs. Read and
// validated with the run configuration; nothing is computed from it.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/codecs.hpp"
#include "error.hpp"
#include "evidence/canonical.hpp"

namespace quorvex::brand {

enum class CvdKind { protan, deutan, tritan };

struct Profile {
  std::filesystem::path path;  // stored as written; never resolved or opened
  evidence::canonical::Digest sha256;
  bool operator==(const Profile&) const = default;
};

template <class V>
void describe(V& v, Profile& p) {
  v.name("Profile");
  v.template field_with<config::PathCodec>("path", p.path);
  v.field("sha256", p.sha256);
}

struct Colour {
  std::array<double, 3> rgb{};  // normalised red, green, blue
  std::string profile;
  bool operator==(const Colour&) const = default;
};

template <class V>
void describe(V& v, Colour& c) {
  v.name("Colour");
  v.field("rgb", c.rgb);
  v.field("profile", c.profile);
}

struct Swatch {
  std::string name;
  Colour colour;
  std::optional<double> delta_e2000;
  std::optional<double> delta_e_itp;
  bool operator==(const Swatch&) const = default;
};

template <class V>
void describe(V& v, Swatch& s) {
  v.name("Swatch");
  v.field("name", s.name);
  v.field("colour", s.colour);
  v.field("delta_e2000", s.delta_e2000);
  v.field("delta_e_itp", s.delta_e_itp);
}

struct CvdPair {
  std::array<std::string, 2> names;
  std::string kind;  // as written; must parse as a CvdKind
  double severity = 0.0;
  double minimum_delta_e2000 = 0.0;
  bool operator==(const CvdPair&) const = default;
};

template <class V>
void describe(V& v, CvdPair& p) {
  v.name("CvdPair");
  v.field("names", p.names);
  v.field("kind", p.kind);
  v.field("severity", p.severity);
  v.field("minimum_delta_e2000", p.minimum_delta_e2000);
}

struct Policy {
  std::map<std::string, Profile> profiles;  // byte order of the names
  std::vector<Swatch> swatches;
  std::vector<CvdPair> cvd;

  Status validate() const;

  bool operator==(const Policy&) const = default;
};

template <class V>
void describe(V& v, Policy& p) {
  v.name("Policy");
  v.field("profiles", p.profiles, json::opt::defaulted);
  v.field("swatches", p.swatches, json::opt::defaulted);
  v.field("cvd", p.cvd, json::opt::defaulted);
}

// The deficiency kind a text spells, byte for byte.
Result<CvdKind> kind(std::string_view text);

}  // namespace quorvex::brand
