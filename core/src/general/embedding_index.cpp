#include "general/embedding_index.hpp"

// GCC 12's AVX-512 intrinsics start from an undefined vector
// (_mm512_undefined_*(), a self-initialised register that the instruction
// overwrites whole), which -Wmaybe-uninitialized reports inside the
// compiler's header at each use: a false positive, silenced for that header
// only. Included before any header that could bring it in unsilenced
// (oneTBB's headers do).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>


#include "general/embedding/parse.hpp"
#include "general/input.hpp"
#include "general/sha256_lanes.hpp"
#include "localized.hpp"
#include "threads.hpp"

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

namespace lanes = sha256_lanes;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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

// The manifest's own checks when an index is opened (a snapshot's manifest,
// or the one made for a legacy index), before any segment file is read: the
// contract, its identity, the counts and sizes, then the segment list.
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

// A row of a segment as views into the text or records that hold it.
struct RowView {
  std::string_view path;
  std::string_view encoded_sha256;
  Row row() const { return Row{std::string(path), std::string(encoded_sha256)}; }
};

// One segment's rows: the metadata bytes (or the records the JSON reader
// made of them) and views of each row into them.
struct SegmentRows {
  std::vector<std::uint8_t> metadata;
  std::vector<Row> records;
  std::vector<RowView> rows;
};

// Whether the text holds bytes other than printable ASCII, white space and
// no backslash; and whether it holds tabs or line ends. Written so that it
// runs in vector lanes, in the widest this CPU has.
template <class = void>
__attribute__((always_inline)) inline std::pair<bool, bool> unusual_bytes_in(std::string_view t) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  unsigned char other = 0, spaces = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const unsigned char c = p[k];
    const unsigned char space = static_cast<unsigned char>((c == '\n') | (c == '\r') | (c == '\t'));
    spaces |= space;
    other |= static_cast<unsigned char>(((c < 0x20) & !space) | (c >= 0x80) | (c == '\\'));
  }
  return {other != 0, spaces != 0};
}

__attribute__((target("avx2"))) std::pair<bool, bool> unusual_bytes_avx2(std::string_view t) {
  return unusual_bytes_in(t);
}

std::pair<bool, bool> unusual_bytes(std::string_view t) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? unusual_bytes_avx2(t) : unusual_bytes_in(t);
}

// The common form of a metadata file read without the general JSON reader:
// an array of objects with exactly the members "path" and "encoded_sha256"
// (in either order), strings of printable ASCII without escapes, JSON white
// space between tokens. Anything else gives nothing, and the JSON reader
// reads the file (and gives its message for a fault): on this form both
// give the same rows.
// The rows go to `rows` (cleared first; what it holds after a false is of
// no use). `expected`: the number of rows the segment should hold (room
// reserved for them; any other number is read as well).
bool plain_rows(std::string_view t, std::size_t expected, std::vector<RowView>& rows) {
  // Bytes that only the JSON reader reads correctly anywhere in the text
  // (escapes, non-ASCII, control characters); tabs and line ends only
  // between tokens, so strings are checked for them only if there are any.
  const auto [other, spaces] = unusual_bytes(t);
  if (other) return false;
  std::size_t i = 0;
  const auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  };
  const auto take = [&](char c) {
    ws();
    if (i >= t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  const auto text = [&](std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t end = t.find('"', i);
    if (end == std::string_view::npos) return false;
    out = t.substr(i, end - i);
    if (spaces && out.find_first_of("\n\r\t") != std::string_view::npos) return false;
    i = end + 1;
    return true;
  };
  // A row written compactly with "path" first, as producers write it: its
  // strings found with two searches for the closing quote.
  constexpr std::string_view kPathKey = "{\"path\":\"";
  constexpr std::string_view kShaKey = "\",\"encoded_sha256\":\"";
  const auto compact = [&](RowView& r) {
    if (t.compare(i, kPathKey.size(), kPathKey) != 0) return false;
    const std::size_t path = i + kPathKey.size();
    const std::size_t path_end = t.find('"', path);
    if (path_end == std::string_view::npos || t.compare(path_end, kShaKey.size(), kShaKey) != 0) return false;
    const std::size_t sha = path_end + kShaKey.size();
    const std::size_t sha_end = t.find('"', sha);
    if (sha_end == std::string_view::npos || sha_end + 1 >= t.size() || t[sha_end + 1] != '}') return false;
    r.path = t.substr(path, path_end - path);
    r.encoded_sha256 = t.substr(sha, sha_end - sha);
    if (spaces && (r.path.find_first_of("\n\r\t") != std::string_view::npos ||
                   r.encoded_sha256.find_first_of("\n\r\t") != std::string_view::npos))
      return false;
    i = sha_end + 2;
    return true;
  };
  rows.clear();
  rows.reserve(expected);
  if (!take('[')) return false;
  ws();
  if (i < t.size() && t[i] == ']') {
    ++i;
  } else {
    for (;;) {
      RowView r;
      ws();
      if (!compact(r)) {
        bool path = false, sha = false;
        if (!take('{')) return false;
        for (int member = 0; member < 2; ++member) {
          std::string_view key, value;
          if ((member == 1 && !take(',')) || !text(key) || !take(':') || !text(value)) return false;
          if (key == "path" && !path) {
            r.path = value;
            path = true;
          } else if (key == "encoded_sha256" && !sha) {
            r.encoded_sha256 = value;
            sha = true;
          } else {
            return false;
          }
        }
        if (!take('}')) return false;
      }
      rows.push_back(r);
      if (take(',')) continue;
      if (!take(']')) return false;
      break;
    }
  }
  ws();
  return i == t.size();
}

// The rows of a v2 segment from its metadata bytes, whose digest matched:
// the count, each row's path, digest and shard (the paths' digests taken
// side by side), then strictly ascending paths.
Status verify_rows(const Segment& s, SegmentRows& out) {
  const std::string_view text(reinterpret_cast<const char*>(out.metadata.data()), out.metadata.size());
  const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(s.rows, kMaxSegmentRows));
  if (!plain_rows(text, expected, out.rows)) {
    out.rows.clear();
    auto read = json::from_text<std::vector<Row>>(text);
    if (!read) return fail(invalid(read.error().to_string()));
    out.records = std::move(*read);
    for (const Row& r : out.records) out.rows.push_back({r.path, r.encoded_sha256});
  }
  const std::vector<RowView>& rows = out.rows;
  if (rows.size() != s.rows) return fail(invalid(msg::kRowsInvalid));
  std::vector<std::span<const std::uint8_t>> paths;
  paths.reserve(rows.size());
  for (const RowView& r : rows) {
    if (!row_path(r.path) || !digest_text(r.encoded_sha256)) return fail(invalid(msg::kRowsInvalid));
    paths.push_back(bytes_of(r.path));
  }
  std::vector<lanes::Digest> digests(rows.size());
  lanes::digests(paths, digests);
  for (const lanes::Digest& d : digests)
    if (d[0] != s.shard) return fail(invalid(msg::kRowsInvalid));
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!path_less(rows[i - 1].path, rows[i].path)) return fail(invalid(msg::kRowsInvalid));
  return {};
}

// Sums of one stored row in double precision, each adding its terms one at
// a time in element order: the squares of the row (its norm) and its
// products with the query, as general::embedding::cosine forms them.
void sums_plain(const float* v, std::size_t n, std::size_t dims, const double* q, double* bb, double* ab) {
  for (std::size_t r = 0; r < n; ++r, v += dims) {
    double sb = 0.0, sa = 0.0;
    for (std::size_t j = 0; j < dims; ++j) {
      const double y = static_cast<double>(v[j]);
      sb += y * y;
      sa += q[j] * y;
    }
    bb[r] = sb;
    ab[r] = sa;
  }
}

// Four values (j..j+3) of four rows at p, p + dims, ...: one lane per row,
// squares and products added in index order (separate multiply and add).
__attribute__((target("avx2"), always_inline)) inline void four_rows(const float* p, std::size_t dims,
                                                                     const double* q, __m256d& bb, __m256d& ab) {
  __m128 x0 = _mm_loadu_ps(p);
  __m128 x1 = _mm_loadu_ps(p + dims);
  __m128 x2 = _mm_loadu_ps(p + 2 * dims);
  __m128 x3 = _mm_loadu_ps(p + 3 * dims);
  _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
  const __m128 xs[4] = {x0, x1, x2, x3};
  for (int k = 0; k < 4; ++k) {
    const __m256d y = _mm256_cvtps_pd(xs[k]);
    bb = _mm256_add_pd(bb, _mm256_mul_pd(y, y));
    ab = _mm256_add_pd(ab, _mm256_mul_pd(_mm256_broadcast_sd(q + k), y));
  }
}

__attribute__((target("avx2"))) void sums_avx2(const float* v, std::size_t n, std::size_t dims, const double* q,
                                               double* bb, double* ab) {
  constexpr std::size_t kRows = 8;
  std::size_t r = 0;
  for (; r + kRows <= n; r += kRows) {
    const float* base = v + r * dims;
    __m256d b0 = _mm256_setzero_pd(), a0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 4 <= dims; j += 4) {
      four_rows(base + j, dims, q + j, b0, a0);
      four_rows(base + 4 * dims + j, dims, q + j, b1, a1);
    }
    _mm256_storeu_pd(bb + r, b0);
    _mm256_storeu_pd(bb + r + 4, b1);
    _mm256_storeu_pd(ab + r, a0);
    _mm256_storeu_pd(ab + r + 4, a1);
    for (; j < dims; ++j)
      for (std::size_t k = 0; k < kRows; ++k) {
        const double y = static_cast<double>(base[k * dims + j]);
        bb[r + k] += y * y;
        ab[r + k] += q[j] * y;
      }
  }
  sums_plain(v + r * dims, n - r, dims, q, bb + r, ab + r);
}

// The index vectors of the three two-source permutes that turn eight rows
// of eight values into the eight columns (see eight_rows).
struct Columns {
  __m512i pairs, low4, high4, first2, second2;
};

__attribute__((target("avx512f"), always_inline)) inline Columns columns() {
  // Rows a and b interleaved: a0 b0 a1 b1 ... a7 b7.
  const __m512i pairs = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  // Two interleaved pairs (ab, cd) to values 0-3 (4-7) of four rows: a0 b0 c0 d0 a1 b1 c1 d1 ...
  const __m512i low4 = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
  const __m512i high4 = _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
  // Two such quads (rows 0-3, rows 4-7) to two whole columns of eight rows,
  // the first two (last two) columns of the quads.
  const __m512i first2 = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i second2 = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  return {pairs, low4, high4, first2, second2};
}

// Eight values (j..j+7) of eight rows at p, p + dims, ...: one lane per row
// in double precision, squares and products added in index order. The
// columns come from three rounds of two-source permutes (twelve in all).
__attribute__((target("avx512f"), always_inline)) inline void eight_rows(const float* p, std::size_t dims,
                                                                        const double* q, const Columns& ix,
                                                                        __m512d& bb, __m512d& ab) {
  __m512 x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm512_castps256_ps512(_mm256_loadu_ps(p + std::size_t(i) * dims));
  __m512 pr[4];
  for (int i = 0; i < 4; ++i) pr[i] = _mm512_permutex2var_ps(x[2 * i], ix.pairs, x[2 * i + 1]);
  // quad[h][half]: rows 4h..4h+3, values 0-3 (half 0) or 4-7 (half 1).
  const __m512 quad[2][2] = {
      {_mm512_permutex2var_ps(pr[0], ix.low4, pr[1]), _mm512_permutex2var_ps(pr[0], ix.high4, pr[1])},
      {_mm512_permutex2var_ps(pr[2], ix.low4, pr[3]), _mm512_permutex2var_ps(pr[2], ix.high4, pr[3])}};
  __m256 c[8];
  for (int half = 0; half < 2; ++half) {
    const __m512 a = _mm512_permutex2var_ps(quad[0][half], ix.first2, quad[1][half]);
    const __m512 b = _mm512_permutex2var_ps(quad[0][half], ix.second2, quad[1][half]);
    c[4 * half] = _mm512_castps512_ps256(a);
    c[4 * half + 1] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1));
    c[4 * half + 2] = _mm512_castps512_ps256(b);
    c[4 * half + 3] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(b), 1));
  }
  // A product of two floats widened to double is exact (24 + 24 significant
  // bits, exponents well inside the double range), so the fused multiply-add
  // rounds once where the separate multiply and add round once too: the
  // same sums bit for bit, in half the instructions.
  for (int k = 0; k < 8; ++k) {
    const __m512d y = _mm512_cvtps_pd(c[k]);
    bb = _mm512_fmadd_pd(y, y, bb);
    ab = _mm512_fmadd_pd(_mm512_set1_pd(q[k]), y, ab);
  }
}

__attribute__((target("avx512f"))) void sums_avx512(const float* v, std::size_t n, std::size_t dims,
                                                    const double* q, double* bb, double* ab) {
  constexpr std::size_t kRows = 16;
  const Columns ix = columns();
  std::size_t r = 0;
  for (; r + kRows <= n; r += kRows) {
    const float* base = v + r * dims;
    __m512d b0 = _mm512_setzero_pd(), a0 = _mm512_setzero_pd(), b1 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
    std::size_t j = 0;
    for (; j + 8 <= dims; j += 8) {
      eight_rows(base + j, dims, q + j, ix, b0, a0);
      eight_rows(base + 8 * dims + j, dims, q + j, ix, b1, a1);
    }
    _mm512_storeu_pd(bb + r, b0);
    _mm512_storeu_pd(bb + r + 8, b1);
    _mm512_storeu_pd(ab + r, a0);
    _mm512_storeu_pd(ab + r + 8, a1);
    for (; j < dims; ++j)
      for (std::size_t k = 0; k < kRows; ++k) {
        const double y = static_cast<double>(base[k * dims + j]);
        bb[r + k] += y * y;
        ab[r + k] += q[j] * y;
      }
  }
  sums_avx2(v + r * dims, n - r, dims, q, bb + r, ab + r);
}

using SumsFn = void (*)(const float*, std::size_t, std::size_t, const double*, double*, double*);

SumsFn sums_of(SumsForm form) {
  __builtin_cpu_init();
  if (form >= SumsForm::Avx512 && __builtin_cpu_supports("avx512f")) return sums_avx512;
  if (form >= SumsForm::Avx2 && __builtin_cpu_supports("avx2")) return sums_avx2;
  return sums_plain;
}

SumsFn cpu_sums() { return sums_of(SumsForm::Avx512); }

std::atomic<SumsFn>& sums() {
  static std::atomic<SumsFn> fn{cpu_sums()};
  return fn;
}

// Fills `out` from the file; the end of the file first is a failure.
Status read_full(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k;
    do {
      k = ::read(fd, out + got, n - got);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return fail(io(errno));
    if (k == 0) return fail(io_text(msg::kShortFile));
    got += static_cast<std::size_t>(k);
  }
  return {};
}

// Stored vectors are little-endian f32, scored in place.
static_assert(std::endian::native == std::endian::little);

// Bytes of whole rows read, hashed and scored at a time per segment.
constexpr std::size_t kScanChunk = 32768;
constexpr std::size_t kLine = 64;  // bytes of a cache line

// Rank order of hits: the higher score first (IEEE total order), then the
// smaller path (v2) or the smaller row index (legacy).
bool ranks_before(bool legacy, double sa, std::uint64_t ia, std::string_view pa, double sb, std::uint64_t ib,
                  std::string_view pb) {
  const std::int64_t ka = total_key(sa), kb = total_key(sb);
  if (ka != kb) return ka > kb;
  if (legacy) return ia < ib;
  return path_less(pa, pb);
}

// What a query learns of one segment.
struct SegmentScan {
  std::optional<Error> rows_error;  // reading or verifying its rows
  std::string first_path, last_path;
  std::optional<Error> scan_error;  // opening, reading or verifying its vectors, or a row's vector
};

// The best hits of the segments read so far, a list of at most `top` per
// worker (a query that fails drops them all, so a segment's hits may join
// before the segments ahead of it are known to pass).
struct Kept {
  bool legacy;
  std::uint64_t top;
  std::vector<std::uint64_t> first_row;  // row index of each segment's first row
  std::vector<std::vector<Hit>> lists;  // one a worker

  static bool before(bool legacy, const Hit& a, const Hit& b) {
    return ranks_before(legacy, a.score, a.row_index, a.row.path, b.score, b.row_index, b.row.path);
  }
  // `best`: (row within the segment, score) in rank order.
  void add(std::size_t worker, std::size_t segment, std::span<const std::pair<std::uint64_t, double>> best,
           const SegmentRows& rows) {
    std::vector<Hit>& list = lists[worker];
    for (const auto& [row, score] : best) {
      Hit hit{first_row[segment] + row, rows.rows[row].row(), score};
      const auto at = std::upper_bound(list.begin(), list.end(), hit,
                                       [this](const Hit& a, const Hit& b) { return before(legacy, a, b); });
      if (list.size() == top && at == list.end()) continue;
      list.insert(at, std::move(hit));
      if (list.size() > top) list.pop_back();
    }
  }
};

// Opens a segment's vectors file inside the snapshot directory (no final
// link followed, never waiting on a FIFO or device) and checks that it is a
// regular file of exactly rows x dimensions x 4 bytes. The caller owns the
// descriptor.
Result<int> open_vectors(const Index& index, std::size_t segment) {
  const Segment& s = index.manifest.segments.at(segment);
  Fd fd(open_in(index.dir, s.vectors, O_RDONLY));
  if (fd.fd < 0) return fail(io(errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(io(errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid(msg::kVectorSize));
  if (static_cast<std::uint64_t>(st.st_size) != index.manifest.dimensions * s.rows * 4)
    return fail(invalid(msg::kVectorSize));
  return fd.release();
}

// A segment's metadata file whole, as the bounded reader reads it. The
// common case (a regular file within the limit that reads to its end at the
// size it had when opened) takes one read into a buffer of that size; in
// any other case the bounded reader reads it again and its answer (or
// refusal) stands. `out` (empty) keeps the room it has from earlier files.
Status read_metadata(const Index& index, const std::string& name, std::vector<std::uint8_t>& out) {
  Fd fd(open_in(index.dir, name, O_RDONLY));
  struct stat st {};
  if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMetadataLimit) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::uint8_t more = 0;
    if (read_full(fd.fd, out.data(), out.size()) && ::read(fd.fd, &more, 1) == 0) return {};
  }
  auto bytes = input::bytes_in(index.dir, name, kMetadataLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  out = std::move(*bytes);
  return {};
}

// Room a lane keeps from one segment's metadata and rows for the next.
constexpr std::size_t kKeptRoom = std::size_t(1) << 20;

// Metadata bytes one worker holds at once: past this, it takes no new
// segment until one it holds is done (one at least is always taken), so
// large metadata files do not pile up a full set of lanes' worth each.
constexpr std::size_t kWorkerMetadata = std::size_t(64) << 20;

// One query's shared state: the order in which segments are handed out,
// the next one to hand out, the first failing one, and what each segment gave.
struct Scan {
  const Index& index;
  std::span<const double> q;
  double aa;
  Kept& kept;
  std::vector<SegmentScan>& out;
  // Larger segments first (manifest order among equal ones), so that the
  // last ones handed out are the short ones and the workers end together.
  // Any order reads every segment before the first failure, as only
  // segments after a known failure are skipped.
  std::vector<std::size_t> order;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed;  // the first segment known to fail, or the count

  void failure(std::size_t seg) {
    std::size_t was = failed.load();
    while (seg < was && !failed.compare_exchange_weak(was, seg)) {
    }
  }
};

// A worker: up to `width` segments read side by side, one SHA-256 stream
// each. A segment's metadata file goes through its stream first (from
// memory), is checked and parsed; then its vectors file, a chunk of whole
// rows per round, read once: hashed, and scored from the same buffer. A
// segment's hits count only once its digest matched, and its error is, as
// when the file is hashed whole first, a read failure, then a digest
// mismatch, then the first refused row. A stream whose segment is done takes
// the next one not yet handed out, so every lane stays busy while segments
// remain. Segments are handed out in the scan's order and none after a
// known failure is taken, so every segment before the first failure is read.
class Worker {
 public:
  Worker(Scan& scan, std::size_t slot, std::size_t width)
      : scan_(scan),
        slot_(slot),
        m_(scan.index.manifest),
        legacy_(scan.index.legacy_manifest.has_value()),
        dims_(static_cast<std::size_t>(m_.dimensions)),
        row_bytes_(dims_ * 4),
        chunk_rows_(std::max<std::size_t>(1, kScanChunk / row_bytes_)),
        lanes_(width),
        streams_(width),
        bb_(chunk_rows_),
        ab_(chunk_rows_) {}

  void run() {
    for (std::size_t l = 0; l < lanes_.size(); ++l) take(l);
    std::vector<std::span<const std::uint8_t>> pieces(lanes_.size());
    std::vector<std::size_t> got(lanes_.size());
    for (;;) {
      bool busy = false;
      for (std::size_t l = 0; l < lanes_.size(); ++l) {
        Lane& lane = lanes_[l];
        pieces[l] = {};
        got[l] = 0;
        if (!lane.busy) continue;
        if (lane.segment > scan_.failed.load(std::memory_order_relaxed)) {
          // A segment past a known failure cannot change the answer.
          drop(l);
          continue;
        }
        busy = true;
        if (lane.vectors) {
          got[l] = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_rows_ * row_bytes_, lane.size - lane.done));
          if (auto st = read_full(lane.fd->fd, lane.bytes(), got[l]); !st) {
            scan_.out[lane.segment].scan_error = std::move(st.error());
            fail(l);
            continue;
          }
          pieces[l] = std::span<const std::uint8_t>(lane.bytes(), got[l]);
        } else {
          const std::size_t n = std::min(chunk_rows_ * row_bytes_, lane.rows.metadata.size() - lane.done);
          pieces[l] = std::span<const std::uint8_t>(lane.rows.metadata.data() + lane.done, n);
          got[l] = n;
        }
      }
      if (!busy) break;
      streams_.update(pieces);
      for (std::size_t l = 0; l < lanes_.size(); ++l) {
        Lane& lane = lanes_[l];
        if (!lane.busy) continue;
        if (lane.vectors) {
          score(lane, got[l] / row_bytes_);
          lane.done += got[l];
          if (lane.done == lane.size) vectors_done(l);
        } else {
          lane.done += got[l];
          if (lane.done == lane.rows.metadata.size()) metadata_done(l);
        }
      }
      // Free lanes take new segments now, so that they read with the others next round.
      for (std::size_t l = 0; l < lanes_.size(); ++l)
        if (!lanes_[l].busy) take(l);
    }
  }

 private:
  struct Lane {
    bool busy = false;
    bool vectors = false;  // reading the vectors file (else the metadata bytes)
    std::size_t segment = 0;
    SegmentRows rows;
    std::unique_ptr<Fd> fd;
    std::uint64_t size = 0, done = 0;  // bytes of the file being read
    // The chunk, at a cache-line boundary inside `buffer`: the copy from
    // the file writes whole lines and the hash loads never straddle two.
    std::vector<float> buffer;
    float* chunk() {
      const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
      return buffer.data() + ((kLine - at % kLine) % kLine) / sizeof(float);
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(chunk()); }
    std::size_t next_row = 0;
    std::optional<Error> row_error;  // the first row refused, reported only if the digest matches
    std::vector<std::pair<std::uint64_t, double>> best;  // (row within the segment, score), rank order
  };

  // Gives lane l the next segment not yet handed out, if there is one before
  // any known failure (and room for its metadata).
  void take(std::size_t l) {
    Lane& lane = lanes_[l];
    while (!lane.busy) {
      if (held_ >= kWorkerMetadata && busy_ > 0) return;
      // Once all are handed out, idle lanes stop touching the shared counter.
      if (scan_.next.load(std::memory_order_relaxed) >= m_.segments.size()) return;
      const std::size_t at = scan_.next.fetch_add(1);
      if (at >= m_.segments.size()) return;
      const std::size_t seg = scan_.order[at];
      if (seg > scan_.failed.load()) continue;
      SegmentScan& r = scan_.out[seg];
      lane.segment = seg;
      lane.done = 0;
      lane.next_row = 0;
      lane.row_error.reset();
      lane.best.clear();
      empty_rows(lane);
      if (legacy_) {
        auto rows = scan_.index.rows(seg);
        if (!rows) {
          r.rows_error = std::move(rows.error());
          scan_.failure(seg);
          continue;
        }
        lane.rows.records = std::move(*rows);
        for (const Row& row : lane.rows.records) lane.rows.rows.push_back({row.path, row.encoded_sha256});
        lane.busy = true;
        ++busy_;
        if (!open(l)) release(l);
        continue;
      }
      if (auto st = read_metadata(scan_.index, m_.segments[seg].metadata, lane.rows.metadata); !st) {
        r.rows_error = std::move(st.error());
        scan_.failure(seg);
        lane.rows.metadata.clear();
        continue;
      }
      held_ += lane.rows.metadata.size();
      lane.vectors = false;
      lane.busy = true;
      ++busy_;
    }
  }

  // The metadata bytes went whole through the lane's stream: their digest,
  // then the rows; then the vectors file is opened.
  void metadata_done(std::size_t l) {
    Lane& lane = lanes_[l];
    SegmentScan& r = scan_.out[lane.segment];
    const Segment& s = m_.segments[lane.segment];
    if (localized::hex_text(streams_.finish(l)) != s.metadata_sha256) r.rows_error = invalid(msg::kMetadataHash);
    else if (auto st = verify_rows(s, lane.rows); !st) r.rows_error = std::move(st.error());
    if (r.rows_error) {
      scan_.failure(lane.segment);
      release(l);
      return;
    }
    if (!open(l)) release(l);
  }

  // Records the segment's first and last paths and opens its vectors file;
  // false when it failed (the failure recorded).
  bool open(std::size_t l) {
    Lane& lane = lanes_[l];
    SegmentScan& r = scan_.out[lane.segment];
    r.first_path = lane.rows.rows.front().path;
    r.last_path = lane.rows.rows.back().path;
    auto fd = open_vectors(scan_.index, lane.segment);
    if (!fd) {
      r.scan_error = std::move(fd.error());
      scan_.failure(lane.segment);
      return false;
    }
    lane.fd = std::make_unique<Fd>(*fd);
    lane.vectors = true;
    lane.size = m_.dimensions * m_.segments[lane.segment].rows * 4;
    lane.done = 0;
    lane.buffer.resize(chunk_rows_ * dims_ + kLine / sizeof(float));
    return true;
  }

  // Scores the `n` rows of the lane's chunk into the segment's best list; the
  // first refused row stops the scoring of its segment.
  void score(Lane& lane, std::size_t n) {
    if (lane.row_error) return;
    const SegmentRows& rows = lane.rows;
    sums().load(std::memory_order_relaxed)(lane.chunk(), n, dims_, scan_.q.data(), bb_.data(), ab_.data());
    const std::uint64_t top = scan_.kept.top;
    const auto before = [&](const std::pair<std::uint64_t, double>& a, const std::pair<std::uint64_t, double>& b) {
      return ranks_before(legacy_, a.second, a.first, rows.rows[a.first].path, b.second, b.first,
                          rows.rows[b.first].path);
    };
    for (std::size_t i = 0; i < n; ++i) {
      const double norm = std::sqrt(bb_[i]);
      if (!std::isfinite(norm) || std::fabs(norm - 1.0) > 0.001) {
        lane.row_error = invalid(msg::kNonUnit);
        break;
      }
      auto s = embedding::cosine_of_sums(scan_.aa, bb_[i], ab_[i]);
      if (!s) {
        lane.row_error = std::move(s.error());
        break;
      }
      const std::pair<std::uint64_t, double> hit{lane.next_row + i, *s};
      if (lane.best.size() == top && !before(hit, lane.best.back())) continue;
      lane.best.insert(std::upper_bound(lane.best.begin(), lane.best.end(), hit, before), hit);
      if (lane.best.size() > top) lane.best.pop_back();
    }
    lane.next_row += n;
  }

  void vectors_done(std::size_t l) {
    Lane& lane = lanes_[l];
    SegmentScan& r = scan_.out[lane.segment];
    if (localized::hex_text(streams_.finish(l)) != m_.segments[lane.segment].vectors_sha256)
      r.scan_error = invalid(msg::kVectorHash);
    else if (lane.row_error)
      r.scan_error = std::move(lane.row_error);
    if (r.scan_error) scan_.failure(lane.segment);
    else scan_.kept.add(slot_, lane.segment, lane.best, lane.rows);
    release(l);
  }

  // A read failure (recorded): the segment is done.
  void fail(std::size_t l) {
    scan_.failure(lanes_[l].segment);
    drop(l);
  }

  // Ends the lane's segment before the end of its current file: the stream
  // is reset for the next one.
  void drop(std::size_t l) {
    (void)streams_.finish(l);
    release(l);
  }

  void release(std::size_t l) {
    Lane& lane = lanes_[l];
    held_ -= lane.rows.metadata.size();
    empty_rows(lane);
    lane.fd.reset();
    lane.busy = false;
    --busy_;
  }

  // Empties the lane's metadata and rows, keeping their room for the next
  // segment unless it grew large.
  static void empty_rows(Lane& lane) {
    SegmentRows& rows = lane.rows;
    if (rows.metadata.capacity() > kKeptRoom) rows.metadata = {};
    rows.metadata.clear();
    rows.records.clear();
    if (rows.rows.capacity() * sizeof(RowView) > kKeptRoom) rows.rows = {};
    rows.rows.clear();
  }

  Scan& scan_;
  const std::size_t slot_;  // its list of kept hits
  const Manifest& m_;
  const bool legacy_;
  const std::size_t dims_, row_bytes_, chunk_rows_;
  std::vector<Lane> lanes_;
  lanes::Streams streams_;
  std::vector<double> bb_, ab_;
  std::size_t held_ = 0, busy_ = 0;
};
}  // namespace

void use_sums_form(SumsForm form) { sums().store(sums_of(form)); }

Error io(int err) { return io_text(std::generic_category().message(err)); }

bool file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPathBytes || name.find('\\') != std::string_view::npos) return false;
  const Components c = split(name);
  return !c.absolute && !c.leading_dot && c.names.size() == 1 && ordinary(c.names[0]);
}

bool row_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\\') != std::string_view::npos) return false;
  // As split() would see it, without building the list: not absolute and no
  // leading "." (so the first component is a name), and no ".." component.
  if (path[0] == '/' || (path[0] == '.' && (path.size() == 1 || path[1] == '/'))) return false;
  for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return false;
  }
  return true;
}

bool digest_text(std::string_view text) {
  if (text.size() != 64) return false;
  // Without a branch per character (digits and letters are mixed at
  // random), in a form that runs in vector lanes.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char bad = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned char c = p[i];
    bad |= static_cast<unsigned char>((static_cast<unsigned char>(c - '0') > 9) &
                                      (static_cast<unsigned char>(c - 'a') > 5));
  }
  return bad == 0;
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
  SegmentRows read{std::move(*bytes), {}, {}};
  if (auto st = verify_rows(s, read); !st) return fail(std::move(st.error()));
  for (const RowView& r : read.rows) rows.push_back(r.row());
  return rows;
}

Result<VectorReader> Index::reader(std::size_t segment) const {
  const Segment& s = manifest.segments.at(segment);
  auto opened = open_vectors(*this, segment);
  if (!opened) return fail(std::move(opened.error()));
  Fd fd(*opened);
  const std::uint64_t size = manifest.dimensions * s.rows * 4;
  localized::Sha256 hasher;
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, left));
    if (auto st = read_full(fd.fd, chunk.data(), want); !st) return fail(std::move(st.error()));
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
  const double aa = embedding::sum_of_squares(query);
  const std::vector<double> q(query.begin(), query.end());

  // Workers on the pool, each reading up to kMaxLanes segments side by side
  // (fewer when there are few segments, so that every worker gets some).
  const std::size_t n = manifest.segments.size();
  // Threads that share the parallel work here.
  const std::size_t threads = static_cast<std::size_t>(threads::concurrency());
  const std::size_t workers = std::min(threads, n);
  const std::size_t width = std::clamp<std::size_t>((n + workers - 1) / workers, 1, lanes::kMaxLanes);
  std::vector<SegmentScan> scans(n);
  Kept kept{legacy, top, std::vector<std::uint64_t>(n), std::vector<std::vector<Hit>>(workers)};
  for (std::size_t seg = 1; seg < n; ++seg)
    kept.first_row[seg] = kept.first_row[seg - 1] + manifest.segments[seg - 1].rows;
  std::vector<std::size_t> order(n);
  for (std::size_t seg = 0; seg < n; ++seg) order[seg] = seg;
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return manifest.segments[a].rows > manifest.segments[b].rows;
  });
  Scan scan{*this, q, aa, kept, scans, std::move(order), {0}, {n}};
  threads::parallel_for_each(0, workers, [&](std::size_t slot) { Worker(scan, slot, width).run(); });

  // Segments in manifest order: each one's failure, then the overlap rule
  // with the one before. All passed: the best of the kept hits.
  for (std::size_t seg = 0; seg < n; ++seg) {
    SegmentScan& r = scans[seg];
    if (r.rows_error) return fail(std::move(*r.rows_error));
    if (!legacy && seg > 0 && manifest.segments[seg - 1].shard == manifest.segments[seg].shard &&
        !path_less(scans[seg - 1].last_path, r.first_path))
      return fail(invalid(msg::kOverlap));
    if (r.scan_error) return fail(std::move(*r.scan_error));
  }
  std::vector<Hit> hits;
  for (auto& list : kept.lists) std::move(list.begin(), list.end(), std::back_inserter(hits));
  const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(top), hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    [legacy](const Hit& a, const Hit& b) { return Kept::before(legacy, a, b); });
  hits.resize(keep);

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
