// XMP and IPTC readers.
#include "general/metadata.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "general/input.hpp"
#include "localized.hpp"
#include "paths.hpp"

namespace quorvex::general::metadata {

namespace {

constexpr std::string_view kNsXmp = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kNsTiff = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view kNsExif = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view kNsDc = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kNsAux = "http://ns.adobe.com/exif/1.0/aux/";
constexpr std::string_view kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::string_view kNsRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kNsXml = "http://www.w3.org/XML/1998/namespace";
static_assert(kNsXmp.size() == 28 && kNsTiff.size() == 29 && kNsExif.size() == 29 && kNsDc.size() == 32 &&
              kNsAux.size() == 33 && kNsPhotoshop.size() == 34 && kNsRdf.size() == 43);

struct Property {
  std::string_view ns;
  std::string_view local;
  bool gps = false;  // kept only when GPS is allowed
};

constexpr std::array kProperties{
    Property{kNsXmp, "CreateDate"},        Property{kNsXmp, "ModifyDate"},
    Property{kNsXmp, "CreatorTool"},       Property{kNsXmp, "MetadataDate"},
    Property{kNsTiff, "Make"},             Property{kNsTiff, "Model"},
    Property{kNsTiff, "Orientation"},      Property{kNsExif, "LensModel"},
    Property{kNsExif, "ColorSpace"},       Property{kNsExif, "DateTimeOriginal"},
    Property{kNsExif, "DateTimeDigitized"}, Property{kNsExif, "OffsetTimeOriginal"},
    Property{kNsExif, "GPSLatitude", true}, Property{kNsExif, "GPSLongitude", true},
    Property{kNsExif, "GPSAltitude", true}, Property{kNsExif, "GPSTimeStamp", true},
    Property{kNsExif, "GPSDateStamp", true}, Property{kNsDc, "rights"},
    Property{kNsDc, "description"},        Property{kNsDc, "creator"},
    Property{kNsDc, "subject"},            Property{kNsAux, "Lens"},
    Property{kNsAux, "LensInfo"},          Property{kNsPhotoshop, "Credit"},
    Property{kNsPhotoshop, "Source"},      Property{kNsPhotoshop, "Headline"},
    Property{kNsPhotoshop, "ICCProfile"},  Property{kNsPhotoshop, "DateCreated"},
};

bool known(std::string_view ns, std::string_view local, bool include_gps) {
  return std::any_of(kProperties.begin(), kProperties.end(), [&](const Property& p) {
    return p.ns == ns && p.local == local && (include_gps || !p.gps);
  });
}

json::Value status_only(std::string_view status) {
  json::Value out = json::Value::object();
  out.insert("status", json::Value(status));
  return out;
}

// A code point that an XML 1.0 document may hold, raw or by reference.
bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Whether valid UTF-8 holds only XML characters (no NUL, no C0 control
// other than tab, line feed and carriage return, no U+FFFE or U+FFFF).
bool only_xml_chars(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3Fu);
    if (!xml_char(cp)) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Character data or an attribute value with its references resolved: the
// five predefined entities and character references to XML characters.
// Anything else after an ampersand (an undeclared entity, a bare "&", a
// reference to a code point XML excludes) is a parse error: none.
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t amp = raw.find('&', i);
    out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    const size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "apos") out.push_back('\'');
    else if (name == "quot") out.push_back('"');
    else if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      uint32_t cp = 0;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9') v = uint32_t(d - '0');
        else if (hex && d >= 'a' && d <= 'f') v = uint32_t(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') v = uint32_t(d - 'A' + 10);
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + v;
        if (cp > 0x10FFFF) return std::nullopt;
      }
      if (!xml_char(cp)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

// Resolves the references of every text and attribute value in place, in
// document order without recursion; false on the first bad reference.
bool resolve_references(pugi::xml_document& doc) {
  const auto fix = [](std::string_view raw, auto&& set) {
    if (raw.find('&') == std::string_view::npos) return true;
    auto text = unescape(raw);
    return text && set(text->c_str());
  };
  for (pugi::xml_node n = doc.first_child(); n;) {
    if (n.type() == pugi::node_pcdata) {
      if (!fix(n.value(), [&](const char* v) { return n.set_value(v); })) return false;
    } else if (n.type() == pugi::node_element) {
      for (pugi::xml_attribute a : n.attributes())
        if (!fix(a.value(), [&](const char* v) { return a.set_value(v); })) return false;
    }
    if (const pugi::xml_node child = n.first_child()) {
      n = child;
      continue;
    }
    while (n && n != doc && !n.next_sibling()) n = n.parent();
    if (!n || n == doc) break;
    n = n.next_sibling();
  }
  return true;
}

// Whether a sorted list holds a value twice.
template <class T>
bool has_repeat(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

// A name resolved against the namespace declarations in scope.
struct Name {
  std::string ns;
  std::string local;
};

struct Attr {
  Name name;
  std::string_view value;
};

struct Element {
  pugi::xml_node node;
  Name name;
  std::vector<Attr> attrs;
  size_t end = 0;  // one past the last descendant element, in document order
};

// The text of an element: the value of its first child when that is text.
std::optional<std::string_view> text_of(pugi::xml_node node) {
  const pugi::xml_node first = node.first_child();
  if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) return std::string_view(first.value());
  return std::nullopt;
}

// Elements in document order with resolved names; none when a prefix is
// unbound. Counts every node on the way (the document root included). The
// walk keeps its own stack, so deep nesting does not deepen the call stack.
std::optional<std::vector<Element>> resolve(const pugi::xml_document& doc, uint64_t& nodes) {
  constexpr size_t kDocument = SIZE_MAX;
  std::vector<Element> out;
  std::vector<std::pair<std::string, std::string>> scope{{"xml", std::string(kNsXml)}};
  const auto lookup = [&](std::string_view prefix) -> std::optional<std::string> {
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
      if (it->first == prefix) return it->second;
    return std::nullopt;
  };
  // Per open element: the next child to visit, its element index and the
  // scope size before its declarations.
  struct Level {
    pugi::xml_node next;
    size_t index;
    size_t scope_before;
  };
  std::vector<Level> levels{{doc.first_child(), kDocument, scope.size()}};
  nodes = 1;
  while (!levels.empty()) {
    Level& top = levels.back();
    if (!top.next) {
      if (top.index != kDocument) out[top.index].end = out.size();
      scope.resize(top.scope_before);
      levels.pop_back();
      continue;
    }
    const pugi::xml_node node = top.next;
    top.next = node.next_sibling();
    ++nodes;
    if (node.type() != pugi::node_element) continue;

    const size_t before = scope.size();
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view n = a.name();
      if (n == "xmlns") scope.emplace_back("", a.value());
      else if (n.starts_with("xmlns:")) scope.emplace_back(std::string(n.substr(6)), a.value());
    }
    Element el;
    el.node = node;
    const std::string_view qn = node.name();
    const size_t colon = qn.find(':');
    if (colon == std::string_view::npos) {
      el.name = {lookup("").value_or(std::string()), std::string(qn)};
    } else {
      auto ns = lookup(qn.substr(0, colon));
      if (!ns) return std::nullopt;
      el.name = {std::move(*ns), std::string(qn.substr(colon + 1))};
    }
    // An attribute may appear once per element, by its written name and by
    // its namespace-resolved name.
    std::vector<std::string_view> written;
    for (pugi::xml_attribute a : node.attributes()) written.emplace_back(a.name());
    if (has_repeat(written)) return std::nullopt;
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view n = a.name();
      if (n == "xmlns" || n.starts_with("xmlns:")) continue;
      const size_t c = n.find(':');
      Name an{std::string(), std::string(n)};
      if (c != std::string_view::npos) {
        auto ans = lookup(n.substr(0, c));
        if (!ans) return std::nullopt;
        an = {std::move(*ans), std::string(n.substr(c + 1))};
      }
      el.attrs.push_back({std::move(an), std::string_view(a.value())});
    }
    std::vector<std::pair<std::string_view, std::string_view>> expanded;
    for (const Attr& a : el.attrs)
      if (!a.name.ns.empty()) expanded.emplace_back(a.name.ns, a.name.local);
    if (has_repeat(expanded)) return std::nullopt;
    const size_t index = out.size();
    out.push_back(std::move(el));
    levels.push_back({node.first_child(), index, before});
  }
  return out;
}

}  // namespace

json::Value xmp(std::span<const uint8_t> packet, bool include_gps) {
  if (packet.size() > kXmpByteLimit) return status_only("limit_exceeded");
  if (!input::valid_utf8(packet)) return status_only("invalid_utf8");
  // What the XML reader lets through but XML forbids is a parse error too:
  // characters outside XML (a NUL would also end the reader's text early)
  // and references it cannot resolve, which it would copy verbatim or turn
  // into bytes that are not UTF-8.
  if (!only_xml_chars(packet)) return status_only("malformed");

  // Read as a fragment, the reader keeps the text outside the root element
  // (it would drop it otherwise), so that the check below sees it.
  pugi::xml_document doc;
  constexpr unsigned kFlags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_doctype | pugi::parse_pi |
                              pugi::parse_comments | pugi::parse_ws_pcdata | pugi::parse_fragment;
  const pugi::xml_parse_result parsed = doc.load_buffer(packet.data(), packet.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) return status_only("malformed");
  // One root element, no document type declaration, nothing but white space
  // as text outside it: a reference there is checked as written, before
  // references are resolved. A CDATA section is character data, which XML
  // allows only inside the root, so one outside it is refused whatever it
  // holds (even nothing, or only white space).
  size_t roots = 0;
  for (pugi::xml_node top : doc.children()) {
    switch (top.type()) {
      case pugi::node_element: ++roots; break;
      case pugi::node_doctype:
      case pugi::node_cdata: return status_only("malformed");
      case pugi::node_pcdata: {
        const std::string_view v = top.value();
        if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) return status_only("malformed");
        break;
      }
      default: break;
    }
  }
  if (roots != 1 || !resolve_references(doc)) return status_only("malformed");

  uint64_t nodes = 0;
  const auto elements = resolve(doc, nodes);
  if (!elements) return status_only("malformed");
  if (nodes > kXmlNodeLimit) return status_only("node_limit_exceeded");

  json::Value fields = json::Value::object();
  for (size_t i = 0; i < elements->size(); ++i) {
    const Element& el = (*elements)[i];
    if (known(el.name.ns, el.name.local, include_gps)) {
      if (const auto text = text_of(el.node); text && text->size() <= kValueByteLimit)
        fields.insert(el.name.local, json::Value(*text));
      json::Array items;
      for (size_t j = i + 1; j < el.end && items.size() < kListItemLimit; ++j) {
        const Element& d = (*elements)[j];
        if (d.name.ns != kNsRdf || d.name.local != "li") continue;
        const auto text = text_of(d.node);
        if (text && text->size() <= kValueByteLimit) items.emplace_back(*text);
      }
      if (!items.empty()) fields.insert(el.name.local, json::Value(std::move(items)));
    }
    for (const Attr& a : el.attrs)
      if (known(a.name.ns, a.name.local, include_gps) && a.value.size() <= kValueByteLimit)
        fields.insert(a.name.local, json::Value(a.value));
  }

  json::Value out = json::Value::object();
  out.insert("assurance", json::Value("unsigned metadata; namespace-checked whitelist; unknown fields omitted"));
  out.insert("fields", std::move(fields));
  out.insert("gps_policy", json::Value(include_gps ? "included_if_present" : "withheld"));
  out.insert("sha256", json::Value(localized::digest(packet)));
  out.insert("status", json::Value("parsed_known_properties"));
  return out;
}

namespace {

constexpr std::string_view kPhotoshopHeader{"Photoshop 3.0\0", 14};
constexpr uint16_t kIptcResource = 0x0404;
// Record-2 datasets that are kept.
constexpr std::array<uint8_t, 11> kKeptDatasets{25, 55, 60, 62, 63, 65, 70, 80, 110, 116, 120};
constexpr std::array<uint8_t, 3> kUtf8Declaration{0x1B, 0x25, 0x47};

uint16_t be16(std::span<const uint8_t> b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

struct Kept {
  uint8_t dataset;
  std::span<const uint8_t> value;
};

// Reads the datasets of one IPTC-NAA block; a status text on failure.
std::optional<std::string_view> read_block(std::span<const uint8_t> block, std::vector<Kept>& kept, bool& utf8) {
  size_t p = 0;
  while (block.size() - p >= 5) {
    if (block[p] != 0x1C) return "malformed_iim";
    const uint8_t record = block[p + 1], dataset = block[p + 2];
    const uint16_t length = be16(block, p + 3);
    if (length & 0x8000) return "extended_iim_lengths_unsupported";
    if (block.size() - (p + 5) < length) return "malformed_iim";
    const auto value = block.subspan(p + 5, length);
    if (record == 1 && dataset == 90) {
      utf8 = std::equal(value.begin(), value.end(), kUtf8Declaration.begin(), kUtf8Declaration.end());
    } else if (record == 2 && value.size() <= kValueByteLimit &&
               std::find(kKeptDatasets.begin(), kKeptDatasets.end(), dataset) != kKeptDatasets.end()) {
      if (kept.size() >= kIptcRecordLimit) return "record_limit";
      kept.push_back({dataset, value});
    }
    p += 5 + size_t(length);
  }
  if (p != block.size()) return "malformed_iim";
  return std::nullopt;
}

}  // namespace

json::Value iptc_record(uint8_t dataset, std::span<const uint8_t> value, bool utf8) {
  std::string text;
  if (utf8) {
    text = paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  } else {
    for (uint8_t b : value) {
      if (b < 0x80) {
        text.push_back(char(b));
      } else {
        text.push_back(char(0xC0 | (b >> 6)));
        text.push_back(char(0x80 | (b & 0x3F)));
      }
    }
  }
  json::Value out = json::Value::object();
  out.insert("dataset", json::Value(dataset));
  out.insert("encoding", json::Value(utf8 ? "UTF-8" : "legacy bytes displayed as Latin-1; charset unqualified"));
  out.insert("text", json::Value(std::move(text)));
  return out;
}

json::Value iptc(std::span<const uint8_t> payload) {
  if (payload.size() > kApp13ByteLimit) return status_only("limit_exceeded");
  if (payload.size() < kPhotoshopHeader.size() ||
      !std::equal(kPhotoshopHeader.begin(), kPhotoshopHeader.end(), payload.begin(),
                  [](char a, uint8_t b) { return uint8_t(a) == b; }))
    return status_only("unsupported_app13");

  std::vector<Kept> kept;
  bool utf8 = false;
  const size_t n = payload.size();
  size_t pos = kPhotoshopHeader.size();
  while (pos < n && n - pos >= 7) {
    if (!std::equal(payload.begin() + long(pos), payload.begin() + long(pos) + 4, "8BIM",
                    [](uint8_t a, char b) { return a == uint8_t(b); }))
      return status_only("malformed_resources");
    const uint16_t id = be16(payload, pos + 4);
    const size_t name_field = 1 + size_t(payload[pos + 6]);
    const size_t size_at = pos + 6 + name_field + (name_field % 2);
    if (size_at > n || n - size_at < 4) return status_only("malformed_resources");
    const uint32_t size = be32(payload, size_at);
    const size_t data_at = size_at + 4;
    if (n - data_at < size) return status_only("malformed_resources");
    if (id == kIptcResource)
      if (auto status = read_block(payload.subspan(data_at, size), kept, utf8)) return status_only(*status);
    pos = data_at + size + (size % 2);
  }

  json::Value records = json::Value::array();
  for (const Kept& k : kept) records.push_back(iptc_record(k.dataset, k.value, utf8));
  json::Value out = json::Value::object();
  out.insert("assurance", json::Value("unsigned IPTC IIM metadata; dates/byline/copyright only"));
  out.insert("location_fields", json::Value("withheld; unknown/free-form/location datasets not exposed"));
  out.insert("records", std::move(records));
  out.insert("sha256", json::Value(localized::digest(payload)));
  out.insert("status", json::Value("parsed_known_datasets"));
  return out;
}

}  // namespace quorvex::general::metadata
