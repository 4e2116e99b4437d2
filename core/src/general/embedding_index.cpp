#include "general/embedding_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "general/embedding/parse.hpp"
#include "general/input.hpp"
#include "localized.hpp"

namespace quorvex::general::embedding_index {

namespace fs = std::filesystem;

namespace msg {
constexpr std::string_view kCountMismatch = "index contract/count/size mismatch";
constexpr std::string_view kSegmentManifest = "invalid segment manifest";
constexpr std::string_view kLegacyRows = "missing legacy rows";
constexpr std::string_view kLegacyMismatch = "legacy index schema/size mismatch";
constexpr std::string_view kMetadataHash = "segment metadata hash mismatch";
constexpr std::string_view kRowsInvalid = "segment rows invalid";
constexpr std::string_view kVectorSize = "segment vector size mismatch";
constexpr std::string_view kVectorHash = "segment vector hash mismatch";
constexpr std::string_view kNonUnit = "non-unit/nonfinite index vector";
constexpr std::string_view kQueryMismatch = "query/index contract, dimensions, count or top mismatch";
constexpr std::string_view kOverlap = "overlapping segment rows";
constexpr std::string_view kShortFile = "unexpected end of file";
}  // namespace msg

Error invalid(std::string_view message) { return Error::invalid_configuration(std::string(message)); }

namespace {

Error io_text(std::string_view text) { return invalid(std::string("embedding index IO: ") + std::string(text)); }

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Path components as a POSIX path splits them: "/" separates, repeated and
// trailing separators count once, "." is dropped unless it comes first.
struct Components {
  bool absolute = false;
  bool leading_dot = false;
  std::vector<std::string_view> names;
};

Components split(std::string_view s) {
  Components c;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    c.absolute = true;
  } else if (!s.empty() && s[0] == '.' && (s.size() == 1 || s[1] == '/')) {
    c.leading_dot = true;
    i = 1;
  }
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    const std::string_view piece = s.substr(start, i - start);
    if (piece.empty() || piece == ".") continue;
    c.names.push_back(piece);
  }
  return c;
}

bool ordinary(std::string_view name) { return name != "." && name != ".."; }

std::uint8_t shard_of(std::string_view path) {
  localized::Sha256 h;
  h.update(path);
  return h.finish()[0];
}

// Total order of doubles as signed integers (+0.0 above -0.0).
std::int64_t total_key(double d) {
  const auto b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

int open_in(const fs::path& dir, const std::string& name, int flags) {
  if (has_nul(dir.native()) || has_nul(name)) {
    errno = EINVAL;
    return -1;
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return -1;
  int fd;
  do {
    fd = ::openat(d.fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Steps 4 to 7 of opening: the contract, its identity, the counts and sizes,
// then the segment list.
Status check_manifest(const Manifest& m, bool legacy) {
  if (auto st = embedding::validate(m.model); !st) return st;
  const std::string digest = embedding::identity(m.model);
  bool ok = m.schema == kSchema && m.vector_encoding == kVectorEncoding && m.dimensions == m.model.dimensions &&
            m.model_contract_sha256 == digest && m.rows <= kMaxRows && m.segments.size() <= kMaxSegments;
  // dimensions <= 4096 (the contract) and rows <= 1,000,000: the product cannot overflow.
  ok = ok && m.dimensions * m.rows * 4 <= kMaxVectorBytes;
  if (ok) {
    std::uint64_t sum = 0;
    for (const Segment& s : m.segments) {
      if (__builtin_add_overflow(sum, s.rows, &sum)) {
        ok = false;
        break;
      }
    }
    ok = ok && sum == m.rows;
  }
  if (!ok) return fail(invalid(msg::kCountMismatch));

  std::uint8_t previous = 0;
  std::set<std::string_view> names;
  for (const Segment& s : m.segments) {
    const bool fine = s.shard >= previous && s.rows >= 1 && (legacy || s.rows <= kMaxSegmentRows) &&
                      file_name(s.metadata) && file_name(s.vectors) && digest_text(s.metadata_sha256) &&
                      digest_text(s.vectors_sha256) && names.insert(s.metadata).second &&
                      names.insert(s.vectors).second;
    if (!fine) return fail(invalid(msg::kSegmentManifest));
    previous = s.shard;
  }
  return {};
}

Result<Index> load_legacy(const fs::path& dir) {
  auto bytes = input::bytes_in(dir, std::string(kLegacyManifestName), kLegacyManifestLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string text = text_of(*bytes);
  auto parsed = json::parse(text);
  if (!parsed) return fail(invalid(parsed.error().to_string()));
  json::Value v = json::sorted(*parsed);

  const json::Value* model_member = v.is_object() ? v.find("model") : nullptr;
  auto model = embedding::parse_model(json::write_compact(model_member ? *model_member : json::Value()));
  if (!model) return fail(std::move(model.error()));

  const json::Value* rows = v.is_object() ? v.find("rows") : nullptr;
  if (rows == nullptr || !rows->is_array()) return fail(invalid(msg::kLegacyRows));

  auto text_member = [&](std::string_view key) -> const std::string* {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
  };
  auto equals = [&](std::string_view key, std::string_view want) {
    const std::string* s = text_member(key);
    return s != nullptr && *s == want;
  };
  const std::uint64_t count = rows->as_array().size();
  if (!equals("schema", kLegacySchema) || !equals("vector_file", kLegacyVectorsName) ||
      !equals("vector_encoding", kVectorEncoding) || count > kMaxLegacyRows ||
      count * model->dimensions * 4 > kMaxLegacyVectorBytes)
    return fail(invalid(msg::kLegacyMismatch));

  Manifest m;
  m.schema = std::string(kSchema);
  m.model = std::move(*model);
  const std::string* sha = text_member("model_contract_sha256");
  m.model_contract_sha256 = sha ? *sha : std::string();
  const json::Value* dims = v.find("dimensions");
  m.dimensions = dims != nullptr && dims->kind() == json::Kind::U64 ? dims->as_u64() : 0;
  m.vector_encoding = std::string(kVectorEncoding);
  m.rows = count;
  Segment s;
  s.shard = 0;
  s.rows = count;
  s.metadata = std::string(kLegacyManifestName);
  s.metadata_sha256 = localized::digest(text);
  s.vectors = std::string(kLegacyVectorsName);
  const std::string* vsha = text_member("vectors_sha256");
  s.vectors_sha256 = vsha ? *vsha : std::string();
  m.segments.push_back(std::move(s));

  if (auto st = check_manifest(m, true); !st) return fail(std::move(st.error()));
  return Index{dir, std::move(m), std::move(v)};
}

// A hit of a running query.
struct Hit {
  std::uint64_t row_index;
  Row row;
  double score;
};

}  // namespace

Error io(int err) { return io_text(std::generic_category().message(err)); }

bool file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPathBytes || name.find('\\') != std::string_view::npos) return false;
  const Components c = split(name);
  return !c.absolute && !c.leading_dot && c.names.size() == 1 && ordinary(c.names[0]);
}

bool row_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\\') != std::string_view::npos) return false;
  const Components c = split(path);
  if (c.absolute || c.leading_dot || c.names.empty()) return false;
  return std::all_of(c.names.begin(), c.names.end(), ordinary);
}

bool digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool path_less(std::string_view a, std::string_view b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// ---------------------------------------------------------------------------
// VectorReader

VectorReader::VectorReader(VectorReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), pos_(o.pos_), len_(o.len_) {}

VectorReader& VectorReader::operator=(VectorReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    pos_ = o.pos_;
    len_ = o.len_;
  }
  return *this;
}

VectorReader::~VectorReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status VectorReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(io(errno));
      if (n == 0) return fail(io_text(msg::kShortFile));
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(len_ - pos_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Index

Result<Index> Index::load(const fs::path& dir) {
  if (has_nul(dir.native())) return fail(io(EINVAL));
  struct stat st {};
  const fs::path manifest_path = dir / std::string(kManifestName);
  if (::stat(manifest_path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(io(errno));
    return load_legacy(dir);
  }
  auto bytes = input::bytes_in(dir, std::string(kManifestName), kManifestLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto manifest = json::from_text<Manifest>(text_of(*bytes));
  if (!manifest) return fail(invalid(manifest.error().to_string()));
  if (auto st2 = check_manifest(*manifest, false); !st2) return fail(std::move(st2.error()));
  return Index{dir, std::move(*manifest), std::nullopt};
}

Result<std::vector<Row>> Index::rows(std::size_t segment) const {
  const Segment& s = manifest.segments.at(segment);
  std::vector<Row> rows;
  if (legacy_manifest) {
    const json::Value* member = legacy_manifest->find("rows");
    auto read = json::from_value<std::vector<Row>>(member ? *member : json::Value());
    if (!read) return fail(invalid(read.error().to_string()));
    rows = std::move(*read);
    if (rows.size() != s.rows) return fail(invalid(msg::kRowsInvalid));
    for (const Row& r : rows)
      if (r.path.empty() || r.path.size() > kMaxPathBytes || !digest_text(r.encoded_sha256))
        return fail(invalid(msg::kRowsInvalid));
    return rows;
  }
  auto bytes = input::bytes_in(dir, s.metadata, kMetadataLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (localized::digest(std::span<const std::uint8_t>(*bytes)) != s.metadata_sha256)
    return fail(invalid(msg::kMetadataHash));
  auto read = json::from_text<std::vector<Row>>(text_of(*bytes));
  if (!read) return fail(invalid(read.error().to_string()));
  rows = std::move(*read);
  if (rows.size() != s.rows) return fail(invalid(msg::kRowsInvalid));
  for (const Row& r : rows)
    if (!row_path(r.path) || !digest_text(r.encoded_sha256) || shard_of(r.path) != s.shard)
      return fail(invalid(msg::kRowsInvalid));
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!path_less(rows[i - 1].path, rows[i].path)) return fail(invalid(msg::kRowsInvalid));
  return rows;
}

Result<VectorReader> Index::reader(std::size_t segment) const {
  const Segment& s = manifest.segments.at(segment);
  Fd fd(open_in(dir, s.vectors, O_RDONLY));
  if (fd.fd < 0) return fail(io(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(io(errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid(msg::kVectorSize));
  const std::uint64_t size = manifest.dimensions * s.rows * 4;
  if (static_cast<std::uint64_t>(st.st_size) != size) return fail(invalid(msg::kVectorSize));

  localized::Sha256 hasher;
  std::vector<std::uint8_t> chunk(kHashChunk);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, left));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n;
      do {
        n = ::read(fd.fd, chunk.data() + got, want - got);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(io(errno));
      if (n == 0) return fail(io_text(msg::kShortFile));
      got += static_cast<std::size_t>(n);
    }
    hasher.update(std::span<const std::uint8_t>(chunk.data(), want));
    left -= want;
  }
  if (localized::hex_text(hasher.finish()) != s.vectors_sha256) return fail(invalid(msg::kVectorHash));
  if (::lseek(fd.fd, 0, SEEK_SET) != 0) return fail(io(errno));
  return VectorReader(fd.release());
}

Result<std::vector<float>> read_vector(VectorReader& reader, std::uint64_t dimensions) {
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(dimensions) * 4);
  if (auto st = reader.read_exact(raw); !st) return fail(std::move(st.error()));
  std::vector<float> v(static_cast<std::size_t>(dimensions));
  double sum = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t bits = std::uint32_t(raw[4 * i]) | (std::uint32_t(raw[4 * i + 1]) << 8) |
                               (std::uint32_t(raw[4 * i + 2]) << 16) | (std::uint32_t(raw[4 * i + 3]) << 24);
    v[i] = std::bit_cast<float>(bits);
    const double d = static_cast<double>(v[i]);
    sum += d * d;
  }
  const double norm = std::sqrt(sum);
  if (!std::isfinite(norm) || std::fabs(norm - 1.0) > 0.001) return fail(invalid(msg::kNonUnit));
  return v;
}

Result<json::Value> Index::query(std::string_view model_contract_sha256, std::span<const float> query,
                                 std::uint64_t top) const {
  if (model_contract_sha256 != manifest.model_contract_sha256 || top < 1 || query.size() != manifest.dimensions ||
      top > 100 || manifest.rows < 1)
    return fail(invalid(msg::kQueryMismatch));
  if (auto self = embedding::cosine(query, query); !self) return fail(std::move(self.error()));

  const bool legacy = legacy_manifest.has_value();
  // Rank order: higher score first (IEEE total order), then the smaller path
  // (v2) or the smaller row index (legacy).
  auto before = [legacy](const Hit& a, const Hit& b) {
    const std::int64_t ka = total_key(a.score), kb = total_key(b.score);
    if (ka != kb) return ka > kb;
    if (legacy) return a.row_index < b.row_index;
    return path_less(a.row.path, b.row.path);
  };

  std::vector<Hit> hits;
  hits.reserve(static_cast<std::size_t>(top) + 1);
  std::uint64_t counter = 0;
  std::optional<std::pair<std::uint8_t, std::string>> previous;
  for (std::size_t seg = 0; seg < manifest.segments.size(); ++seg) {
    const Segment& s = manifest.segments[seg];
    auto rows = this->rows(seg);
    if (!rows) return fail(std::move(rows.error()));
    if (!legacy && previous && previous->first == s.shard && !path_less(previous->second, rows->front().path))
      return fail(invalid(msg::kOverlap));
    previous.emplace(s.shard, rows->back().path);
    auto reader = this->reader(seg);
    if (!reader) return fail(std::move(reader.error()));
    for (Row& row : *rows) {
      auto vector = read_vector(*reader, manifest.dimensions);
      if (!vector) return fail(std::move(vector.error()));
      auto score = embedding::cosine(query, *vector);
      if (!score) return fail(std::move(score.error()));
      Hit hit{counter, std::move(row), *score};
      // Insert after every hit that ranks before it (a stable insertion), then cut to `top`.
      auto at = std::upper_bound(hits.begin(), hits.end(), hit, before);
      if (hits.size() < top || at != hits.end()) {
        hits.insert(at, std::move(hit));
        if (hits.size() > top) hits.pop_back();
      }
      ++counter;
    }
  }

  json::Value list = json::Value::array();
  for (const Hit& h : hits) {
    json::Value row = json::Value::object();
    row.insert("encoded_sha256", h.row.encoded_sha256);
    row.insert("path", h.row.path);
    json::Value hit = json::Value::object();
    hit.insert("cosine", h.score);
    hit.insert("row", std::move(row));
    hit.insert("row_index", h.row_index);
    list.push_back(std::move(hit));
  }
  json::Value out = json::Value::object();
  out.insert("hits", std::move(list));
  return out;
}

}  // namespace quorvex::general::embedding_index
