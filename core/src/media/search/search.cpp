/*
 * Holds an exact nearest-vector index of normalised float rows, each with a label and the digest
 * of its encoded bytes, tied to one embedding model contract by that contract's identity digest.
 * An Index is filled in memory through create or build followed by add_vector, or it is loaded.
 * load opens the segmented snapshot when its manifest exists, and otherwise reads a v1 directory
 * by replaying each stored row through add_vector. Queries go either to the snapshot or to a scan
 * over values_ and squares_, and both wrap their hits in the same query record. save writes a v1
 * directory from in-memory rows only; a snapshot-backed index refuses both changes and saves.
 */
#include "media/search/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "general/embedding/parse.hpp"
#include "general/input.hpp"
#include "localized.hpp"
#include "media/search/scan.hpp"
#include "root_policy/io.hpp"

namespace quorvex::media::search {

namespace fs = std::filesystem;
namespace embedding = general::embedding;
namespace snapshot = general::embedding_index;

namespace {

namespace msg {
constexpr std::string_view kReadOnly = "segmented snapshots are read-only; use embedding_index::Update";
constexpr std::string_view kRowInvalid = "index row size, label, digest or dimensions invalid";
constexpr std::string_view kModelDiffers = "query model contract differs from index";
constexpr std::string_view kTopInvalid = "top must be 1..100 and query/index dimensions nonempty";
constexpr std::string_view kEmptySave = "cannot save an empty index";
constexpr std::string_view kNewDirectory = "new index directory cannot be created";
constexpr std::string_view kSnapshotChanged = "manifest changed while opening snapshot";
constexpr std::string_view kSchemaMismatch = "index schema/encoding mismatch";
constexpr std::string_view kModelMismatch = "index model/dimensions mismatch";
constexpr std::string_view kMissingRows = "missing index rows";
constexpr std::string_view kRowCount = "index row count invalid";
constexpr std::string_view kByteLimit = "index vector byte limit";
constexpr std::string_view kVectorBytes = "retained vector bytes/hash mismatch";
constexpr std::string_view kNonUnit = "index contains non-unit/nonfinite vector";
constexpr std::string_view kPathMissing = "index path missing";
constexpr std::string_view kDigestMissing = "row digest missing";
constexpr std::string_view kZero = "nonfinite or zero embedding";
constexpr std::string_view kTextUnavailable = "compile embeddings and supply a joint contract";
}  // namespace msg

// Wraps a code and message as the failed value of any MediaResult. The helpers below fix the code:
// mismatch uses "index_mismatch", os_error uses "io_error" with the system's text for the errno,
// and core converts a core Error.
std::unexpected<MediaError> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(MediaError::make(std::string(code), std::string(message)));
}
std::unexpected<MediaError> mismatch(std::string_view message) { return refuse("index_mismatch", message); }
std::unexpected<MediaError> core(const Error& e) { return std::unexpected(MediaError::from(e)); }
std::unexpected<MediaError> os_error(int err) { return refuse("io_error", std::generic_category().message(err)); }

bool hex64(std::string_view s) { return snapshot::digest_text(s); }

// Paths reach the C calls through c_str(), which would stop at an embedded NUL and name a
// different path, so such paths are refused before any call.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The record around a list of hits.
json::Value query_record(json::Value hits, std::string_view kind, const std::string& digest) {
  // Both query branches build their result here, so the in-memory scan and the snapshot return
  // records of one shape; the calibration is always the fixed text "uncalibrated".
  json::Value out = json::Value::object();
  out.insert("calibration", "uncalibrated");
  out.insert("hits", std::move(hits));
  out.insert("model_contract_sha256", digest);
  out.insert("query_kind", std::string(kind));
  out.insert("schema", std::string(kQuerySchema));
  return out;
}

// Creates `name` inside the open directory as a new file, writes all of
// `bytes`, flushes it to stable storage and closes it. `created` tells
// whether the file was made by this call (and so is this call's to remove).
MediaResult<void> write_new(int dir_fd, const char* name, std::string_view bytes, bool& created) {
  int fd;
  do {
    // O_EXCL makes the open fail if the name exists, so no earlier file is overwritten, and
    // O_NOFOLLOW refuses a symbolic link at the name; the loop retries only when a signal
    // interrupted the open.
    fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // Set as soon as the open succeeds, so a later write, fsync or close failure still reports the
  // file as created and the caller removes the partial file.
  created = fd >= 0;
  if (fd < 0) return os_error(errno);
  if (auto w = root_policy::io::write_all(fd, bytes); !w) {
    ::close(fd);
    return os_error(w.error().os_error());
  }
  // Flushing before close means a successful return has the bytes on stable storage, not only in
  // the page cache.
  if (::fsync(fd) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

// The contract is reserialised compactly and parsed as a model. The parsed model, not the given
// JSON, becomes model_, and its identity digest and dimensions are what every later model check
// and row size is compared against.
MediaResult<Index> Index::create(const json::Value& contract) {
  auto model = embedding::parse_model(json::write_compact(contract));
  if (!model) return core(model.error());
  Index index;
  index.model_ = json::to_value(*model);
  index.model_contract_sha256_ = embedding::identity(*model);
  index.dimensions_ = model->dimensions;
  return index;
}

// Stops at the first path that cannot be read or added and returns only that error, so a caller
// never receives a partly built index.
MediaResult<Index> Index::build(const Analyzer& analyzer, std::span<const std::string> paths) {
  auto contract = analyzer.embedding_model();
  if (!contract) return std::unexpected(contract.error());
  auto index = create(*contract);
  if (!index) return index;
  for (const std::string& path : paths) {
    auto bytes = analyzer.read(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = index->add_image(analyzer, path, *bytes); !st) return std::unexpected(st.error());
  }
  return index;
}

MediaResult<void> Index::check_model(const Analyzer& analyzer) const {
  auto id = analyzer.embedding_id();
  if (!id) return std::unexpected(id.error());
  if (*id != model_contract_sha256_) return mismatch(msg::kModelDiffers);
  return {};
}

// Rows are appended only here, both for new vectors and when load_v1 replays a v1 directory, so
// every row passes the same limits.
MediaResult<void> Index::add_vector(std::string label, std::string encoded_sha256, std::vector<float> vector) {
  if (snapshot_) return mismatch(msg::kReadOnly);
  const std::uint64_t rows = rows_.size();
  std::uint64_t values = 0;
  // Refuses the row once kMaxRows rows exist, or when the total stored values after the append
  // would overflow or exceed kMaxValues. For example, 1000 rows of 512 dimensions make 1001 × 512
  // = 512512 values after the append.
  const bool too_many =
      rows >= kMaxRows || __builtin_mul_overflow(rows + 1, dimensions_, &values) || values > kMaxValues;
  if (too_many || encoded_sha256.size() != 64 || !hex64(encoded_sha256) || label.size() > kMaxLabelBytes ||
      vector.size() != dimensions_)
    return mismatch(msg::kRowInvalid);
  const double norm = std::sqrt(embedding::sum_of_squares(vector));
  // The negated comparison also catches a NaN norm, since NaN fails every comparison.
  if (!(norm > 1e-12) || !std::isfinite(norm)) return core(Error::invalid_configuration(std::string(msg::kZero)));
  // Each value is divided by the double norm and rounded back to float, so the stored length is
  // close to 1 but not exactly 1; for example, [3, 4] has norm 5 and becomes [0.6, 0.8].
  for (float& x : vector) x = static_cast<float>(static_cast<double>(x) / norm);

  // Room first, growing geometrically, so that the appends below cannot fail
  // half way and leave the three lists of different lengths.
  const auto room = [](auto& list, std::size_t need) {
    if (list.capacity() < need) list.reserve(std::max(need, 2 * list.capacity()));
  };
  room(values_, static_cast<std::size_t>(values));
  room(squares_, rows + 1);
  room(rows_, rows + 1);
  values_.insert(values_.end(), vector.begin(), vector.end());
  // The sum of squares is taken of the normalised vector, so it matches what values_ holds rather
  // than the input.
  squares_.push_back(embedding::sum_of_squares(vector));
  rows_.push_back(Row{std::move(label), std::move(encoded_sha256)});
  return {};
}

// The model check comes first, so an analyzer with another contract never reaches embed_image; the
// stored digest is of the encoded input bytes.
MediaResult<void> Index::add_image(const Analyzer& analyzer, std::string label, std::string_view bytes) {
  if (auto st = check_model(analyzer); !st) return st;
  std::string digest = localized::digest(bytes);
  auto vector = analyzer.embed_image(bytes);
  if (!vector) return std::unexpected(vector.error());
  return add_vector(std::move(label), std::move(digest), std::move(*vector));
}

MediaResult<json::Value> Index::query_vector(std::span<const float> query, std::uint64_t top,
                                             std::string_view kind) const {
  // A snapshot-backed index passes the query on unchanged along with its contract digest; the only
  // change to its hits is a null "band" on each, matching the in-memory hits.
  if (snapshot_) {
    auto found = snapshot_->query(model_contract_sha256_, query, top);
    if (!found) return core(found.error());
    json::Value hits = std::move(*found->find("hits"));
    for (json::Value& hit : hits.as_array()) hit.insert("band", json::Value());
    return query_record(std::move(hits), kind, model_contract_sha256_);
  }
  // The four conditions share one message, so an empty in-memory index cannot be queried at all.
  if (top == 0 || top > kMaxTop || query.size() != dimensions_ || rows_.empty()) return mismatch(msg::kTopInvalid);
  // values_ holds the rows back to back, dimensions_ floats each, and squares_ holds their sums of
  // squares in the same row order.
  auto best = scan::top_k(values_, squares_, static_cast<std::size_t>(dimensions_), query,
                          static_cast<std::size_t>(top));
  if (!best) return core(best.error());
  json::Value hits = json::Value::array();
  for (const scan::Hit& h : *best) {
    // h.row indexes rows_ at the same position as that row's vector in values_, and it is also
    // reported as "row_index".
    const Row& r = rows_[h.row];
    json::Value row = json::Value::object();
    row.insert("encoded_sha256", r.encoded_sha256);
    row.insert("path", r.path);
    json::Value hit = json::Value::object();
    hit.insert("band", json::Value());
    hit.insert("cosine", h.score);
    hit.insert("row", std::move(row));
    hit.insert("row_index", h.row);
    hits.push_back(std::move(hit));
  }
  return query_record(std::move(hits), kind, model_contract_sha256_);
}

MediaResult<json::Value> Index::query_image(const Analyzer& analyzer, std::string_view bytes,
                                            std::uint64_t top) const {
  if (auto st = check_model(analyzer); !st) return std::unexpected(st.error());
  auto vector = analyzer.embed_image(bytes);
  if (!vector) return std::unexpected(vector.error());
  return query_vector(*vector, top, "image");
}

// The text and top arguments are unused: a call that passes the model check always ends in the
// "text_embedding_unavailable" refusal.
MediaResult<json::Value> Index::query_text(const Analyzer& analyzer, std::string_view, std::uint64_t) const {
  if (auto st = check_model(analyzer); !st) return std::unexpected(st.error());
  return refuse("text_embedding_unavailable", msg::kTextUnavailable);
}

// ---------------------------------------------------------------------------
// Index directories

MediaResult<void> Index::save(const fs::path& dir) const {
  // Only in-memory rows can be written, and at least one is needed; load_v1 refuses a directory
  // with zero rows in any case.
  if (snapshot_) return mismatch(msg::kReadOnly);
  if (rows_.empty()) return mismatch(msg::kEmptySave);
  // mkdir fails when the path already exists, so an existing directory is never written into; its
  // errno is not reported, only the fixed message.
  if (has_nul(dir.native()) || ::mkdir(dir.c_str(), 0777) != 0) return refuse("io_error", msg::kNewDirectory);

  // From here on a failure removes what this call created: its files, then
  // the directory (which stays when anything else has appeared in it).
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The directory was made by this call, so it is removed again if it cannot be opened.
  if (dir_fd < 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return os_error(err);
  }
  std::vector<const char*> created;
  // Files are unlinked relative to dir_fd, but the directory is removed by path. rmdir fails while
  // anything else is in the directory, so only an empty directory is removed.
  auto undo = [&](MediaError e) -> MediaResult<void> {
    for (const char* name : created) ::unlinkat(dir_fd, name, 0);
    ::close(dir_fd);
    ::rmdir(dir.c_str());
    return std::unexpected(std::move(e));
  };

  // Each float is stored as its four IEEE bits, least significant byte first, whatever the host
  // byte order; 1.0f has bits 0x3F800000 and is written as 00 00 80 3F. load_v1 reassembles the
  // bytes in the same order.
  std::string bytes(values_.size() * 4, '\0');
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values_[i]);
    bytes[4 * i] = static_cast<char>(bits & 0xff);
    bytes[4 * i + 1] = static_cast<char>((bits >> 8) & 0xff);
    bytes[4 * i + 2] = static_cast<char>((bits >> 16) & 0xff);
    bytes[4 * i + 3] = static_cast<char>(bits >> 24);
  }
  const std::string vectors_name(kVectorsName);
  const std::string manifest_name(kManifestName);
  bool made = false;
  auto written = write_new(dir_fd, vectors_name.c_str(), bytes, made);
  // The name strings live until the function returns, so the pointers kept in created stay valid
  // for undo.
  if (made) created.push_back(vectors_name.c_str());
  if (!written) return undo(written.error());

  // The vectors file is written before the manifest that carries its digest, so a directory with a
  // manifest had its vectors written in full.
  json::Value rows = json::Value::array();
  for (const Row& r : rows_) {
    json::Value row = json::Value::object();
    row.insert("encoded_sha256", r.encoded_sha256);
    row.insert("path", r.path);
    rows.push_back(std::move(row));
  }
  json::Value manifest = json::Value::object();
  manifest.insert("calibration", "uncalibrated");
  manifest.insert("dimensions", dimensions_);
  manifest.insert("errors", json::Value::array());
  manifest.insert("model", model_);
  manifest.insert("model_contract_sha256", model_contract_sha256_);
  manifest.insert("rows", std::move(rows));
  // The schema, encoding and file names written here are exactly the values load_v1 requires.
  manifest.insert("schema", std::string(snapshot::kLegacySchema));
  manifest.insert("vector_encoding", std::string(snapshot::kVectorEncoding));
  manifest.insert("vector_file", vectors_name);
  manifest.insert("vectors_sha256", localized::digest(bytes));
  written = write_new(dir_fd, manifest_name.c_str(), json::write_pretty(manifest), made);
  if (made) created.push_back(manifest_name.c_str());
  if (!written) return undo(written.error());
  ::close(dir_fd);
  return {};
}

namespace {

// Declared ahead so that load can fall back to it.
MediaResult<Index> load_v1(const fs::path& dir);

}  // namespace

// The presence of the v2 manifest decides the format. When stat finds it absent (ENOENT, or
// ENOTDIR when dir is a file), the directory is read as v1, and any other stat failure is
// returned. A v2 directory that fails to open does not fall back to v1.
MediaResult<Index> Index::load(const fs::path& dir) {
  if (has_nul(dir.native())) return os_error(EINVAL);
  struct stat st {};
  const fs::path v2 = dir / std::string(snapshot::kManifestName);
  if (::stat(v2.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return os_error(errno);
    return load_v1(dir);
  }
  auto opened = snapshot::Index::load(dir);
  if (!opened) return core(opened.error());
  // The manifest is read a second time for its "model" member. Comparing the digest of the
  // contract built from it with the digest the snapshot loaded catches a manifest replaced between
  // the two reads.
  auto bytes = general::input::bytes_in(dir, std::string(snapshot::kManifestName), snapshot::kManifestLimit);
  if (!bytes) return core(bytes.error());
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return refuse("invalid_json", parsed.error().to_string());
  const json::Value* model = parsed->is_object() ? parsed->find("model") : nullptr;
  auto index = create(model ? *model : json::Value());
  if (!index) return index;
  if (index->model_contract_sha256_ != opened->manifest.model_contract_sha256) return mismatch(msg::kSnapshotChanged);
  index->snapshot_ = std::move(*opened);
  return index;
}

namespace {

// Checks the manifest's fixed fields and builds the index from its model. It then reads
// vectors.bin with a limit of exactly rows × dimensions × 4 bytes and replays each row through
// add_vector, so loaded rows meet the same limits as added ones.
MediaResult<Index> load_v1(const fs::path& dir) {
  auto bytes = general::input::bytes_in(dir, std::string(kManifestName), snapshot::kLegacyManifestLimit);
  if (!bytes) return core(bytes.error());
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return refuse("invalid_json", parsed.error().to_string());
  const json::Value& m = *parsed;
  auto member = [&](std::string_view key) -> const json::Value* { return m.is_object() ? m.find(key) : nullptr; };
  auto text_is = [&](std::string_view key, std::string_view want) {
    const json::Value* v = member(key);
    return v != nullptr && v->is_string() && v->as_string() == want;
  };
  // The file name and encodings must match exactly what save writes, so any other layout is
  // refused before the model is parsed.
  if (!text_is("schema", snapshot::kLegacySchema) || !text_is("vector_file", kVectorsName) ||
      !text_is("vector_encoding", snapshot::kVectorEncoding))
    return mismatch(msg::kSchemaMismatch);
  const json::Value* model = member("model");
  auto index = Index::create(model ? *model : json::Value());
  if (!index) return index;
  const json::Value* dims = member("dimensions");
  // dimensions must be stored with the unsigned integer kind and equal the parsed model's, and the
  // stored contract digest must equal the one computed from the model.
  if (!text_is("model_contract_sha256", index->model_contract_sha256()) || dims == nullptr ||
      dims->kind() != json::Kind::U64 || dims->as_u64() != index->dimensions())
    return mismatch(msg::kModelMismatch);
  const json::Value* rows = member("rows");
  if (rows == nullptr || !rows->is_array()) return mismatch(msg::kMissingRows);
  const std::uint64_t count = rows->as_array().size();
  if (count < 1 || count > kMaxRows) return mismatch(msg::kRowCount);
  const std::uint64_t dimensions = index->dimensions();
  std::uint64_t values = 0;
  // The product is checked for overflow before it sizes the read; for example, 3 rows of 512
  // dimensions give 1536 values, so exactly 6144 bytes.
  if (__builtin_mul_overflow(count, dimensions, &values) || values > kMaxValues) return mismatch(msg::kByteLimit);

  auto vectors = general::input::bytes_in(dir, std::string(kVectorsName), values * 4);
  if (!vectors) return core(vectors.error());
  // The byte count must match exactly rather than merely stay within the limit, and the file's
  // digest must equal "vectors_sha256".
  if (vectors->size() != values * 4 || !text_is("vectors_sha256", localized::digest(std::span<const std::uint8_t>(*vectors))))
    return mismatch(msg::kVectorBytes);

  // One buffer is reused for every row; add_vector receives its own copy because v is passed to a
  // by-value parameter.
  std::vector<float> v(static_cast<std::size_t>(dimensions));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Row i starts i × dimensions × 4 bytes in; with 512 dimensions, row 2 starts at byte 4096.
    const std::uint8_t* p = vectors->data() + i * dimensions * 4;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const std::uint32_t bits = std::uint32_t(p[4 * k]) | (std::uint32_t(p[4 * k + 1]) << 8) |
                                 (std::uint32_t(p[4 * k + 2]) << 16) | (std::uint32_t(p[4 * k + 3]) << 24);
      v[k] = std::bit_cast<float>(bits);
    }
    const double norm = std::sqrt(embedding::sum_of_squares(v));
    // Stored vectors must already be unit length within 0.001. add_vector normalises them again,
    // so the kept values are renormalised rather than taken bit for bit.
    if (!std::isfinite(norm) || std::fabs(norm - 1.0) > 0.001) return mismatch(msg::kNonUnit);
    const json::Value& row = rows->as_array()[i];
    const json::Value* path = row.is_object() ? row.find("path") : nullptr;
    if (path == nullptr || !path->is_string()) return mismatch(msg::kPathMissing);
    // row is known to be an object here, because the path check above returns otherwise.
    const json::Value* digest = row.find("encoded_sha256");
    if (digest == nullptr || !digest->is_string()) return mismatch(msg::kDigestMissing);
    if (auto st = index->add_vector(path->as_string(), digest->as_string(), v); !st) return std::unexpected(st.error());
  }
  return index;
}

}  // namespace

}  // namespace quorvex::media::search
