/*
 * Reads, checks and applies the model registry. A registry document arrives as text, bytes or a
 * parsed value and is shaped by the JSON reader; validate then applies the value rules in a fixed
 * order: every contract by its schema, then the registry schema and model count, then each model's
 * fields, parity pin and artifacts, stopping at the first failure. Files are read through
 * read_bounded and artifacts through verify; both open without blocking, retry reads a signal
 * interrupts, and cap how many bytes they consume. contract picks one contract out of either a
 * lone contract document or a whole registry, validating the registry first.
 */
#include "dezu7/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "assets.hpp"
#include "general/embedding/embedding.hpp"
#include "general/ocr.hpp"
#include "localized.hpp"
#include "ui_review.hpp"

namespace quorvex::dezu7::models {

namespace {

// The error code and the display prefix of one VisionError kind.
struct KindText {
  std::string_view code;
  std::string_view prefix;
};

// Indexed by the numeric value of VisionError::Kind, so the entries must stay in the enum's order,
// RuntimeIncompatible first and Json last; the first prefix is never used, because to_string
// formats that kind itself.
constexpr std::array<KindText, 6> kKinds = {{
    {"runtime_incompatible", "ONNX Runtime "},
    {"invalid_vision_input", "invalid vision input: "},
    {"vision_unavailable", "vision capability unavailable: "},
    {"model_integrity", "model integrity failure: "},
    {"io_error", "vision IO: "},
    {"invalid_json", "vision JSON: "},
}};

constexpr std::string_view kBuiltinRegistry = "models/registry.json";
// Buffer size for both read_bounded and verify; no single read asks for more than this.
constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kMaxArtifactBytes = 17179869184ull;  // 16 GiB
// kMaxModels caps models per registry, kMaxArtifacts caps artifacts per model, and kMaxResolution
// bounds each side of a model's input resolution.
constexpr std::size_t kMaxModels = 64;
constexpr std::size_t kMaxArtifacts = 32;
constexpr std::uint32_t kMaxResolution = 4096;

// The only contract schemas validate_contract accepts; any other schema string makes the whole
// registry invalid.
constexpr std::string_view kTesseractSchema = "quorvex-tesseract.v1";
constexpr std::string_view kPaddleSchema = "quorvex-paddle-ocr.v1";
constexpr std::string_view kEmbeddingSchema = "quorvex-embedding-model.v1";

constexpr std::array<std::string_view, 7> kLicenses = {"MIT",        "ISC",          "Zlib",        "MPL-2.0",
                                                       "Apache-2.0", "BSD-2-Clause", "BSD-3-Clause"};

constexpr std::array<std::string_view, 11> kAdapters = {
    "yunet-v1",          "owlv2-v1",           "ultraface-v1",         "scalar-pair-v1",
    "trustmark-q-v1",    "scalar-image-v1",    "efficientsam-v1",      "grounding-dino-v1",
    "trustmark-q-bch-v1", "normalized-vision-v1", "external-observation-v1"};

// 1 to 100 bytes, each an ASCII letter or digit, '.', '_' or '-'.
bool id_ok(std::string_view id) {
  // The same rule serves contract ids, model ids and artifact roles.
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Exactly 64 characters, each 0-9 or a-f.
bool hex64(std::string_view s) {
  // Uppercase hex digits fail, so a digest written in capitals is refused.
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool one_of(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

VisionError invalid(std::string m) { return VisionError::invalid_input(std::move(m)); }

// Reads one contract value with the strict reader of its record.
template <class T>
VisionResult<T> read_contract(const json::Value& value) {
  // The record's reader checks shape and types; its error text is carried as a Json kind error.
  auto record = json::from_value<T>(value);
  if (!record) return std::unexpected(VisionError::json(record.error().to_string()));
  return std::move(*record);
}

VisionResult<void> validate_contract(const std::string& id, const json::Value& value) {
  if (!id_ok(id)) return std::unexpected(invalid("contract id"));
  // A contract that is not an object, or whose "schema" member is missing or not a string, is
  // refused as an unknown schema.
  const json::Value* schema = value.is_object() ? value.find("schema") : nullptr;
  if (schema == nullptr || !schema->is_string())
    return std::unexpected(invalid("unknown registry contract schema"));
  const std::string& kind = schema->as_string();
  // Tesseract contracts are only read for shape; Paddle and embedding contracts are also passed to
  // their own validate, whose failure becomes an invalid-input error.
  if (kind == kTesseractSchema) {
    auto c = read_contract<ui_review::OcrContract>(value);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  if (kind == kPaddleSchema) {
    auto c = read_contract<general::ocr::Contract>(value);
    if (!c) return std::unexpected(c.error());
    if (auto st = general::ocr::validate(*c); !st) return std::unexpected(invalid(st.error().to_string()));
    return {};
  }
  if (kind == kEmbeddingSchema) {
    auto c = read_contract<general::embedding::Model>(value);
    if (!c) return std::unexpected(c.error());
    if (auto st = general::embedding::validate(*c); !st) return std::unexpected(invalid(st.error().to_string()));
    return {};
  }
  return std::unexpected(invalid("unknown registry contract schema"));
}

// The fields of one model entry: an id well formed and not used by an earlier
// entry, a task and a version, known code and weights licences, an https
// source, a known runtime, one to kMaxArtifacts artifacts, and an input
// contract that is complete (preprocessing, image input, output, a known
// adapter, RGB or BGR, finite scale and mean, positive finite standard
// deviations, a resolution within kMaxResolution). On false the caller
// refuses the model by its id.
bool model_fields_ok(const Model& m, const std::set<std::string_view>& earlier_ids) {
  const InputContract& in = m.input;
  // earlier_ids holds only ids of models already fully accepted, so a repeated id fails at its
  // second occurrence.
  if (!id_ok(m.id) || earlier_ids.contains(m.id)) return false;
  if (m.task.empty() || m.version.empty()) return false;
  if (!license_ok(m.code_license) || !license_ok(m.weights_license)) return false;
  if (!m.source_url.starts_with("https://")) return false;
  if (m.runtime != "onnx" && m.runtime != "external_http") return false;
  if (m.artifacts.empty() || m.artifacts.size() > kMaxArtifacts) return false;
  if (in.preprocessing.empty() || in.image_input.empty() || in.output.empty()) return false;
  if (!one_of(in.adapter, kAdapters)) return false;
  if (in.color != "RGB" && in.color != "BGR") return false;
  if (!std::isfinite(in.scale) || !std::all_of(in.mean.begin(), in.mean.end(), [](float v) { return std::isfinite(v); }))
    return false;
  if (!std::all_of(in.std_dev.begin(), in.std_dev.end(), [](float v) { return std::isfinite(v) && v > 0.0f; }))
    return false;
  return in.resolution[0] <= kMaxResolution && in.resolution[1] <= kMaxResolution;
}

bool artifacts_ok(const Model& m) {
  // Roles must be unique within one model; the set views the artifacts' own strings, which outlive
  // this loop.
  std::set<std::string_view> roles;
  for (const Artifact& a : m.artifacts) {
    if (!id_ok(a.role) || !roles.insert(a.role).second) return false;
    if (a.revision.empty() || !a.url.starts_with("https://")) return false;
    // A zero-byte artifact fails, as does one above kMaxArtifactBytes.
    if (a.bytes < 1 || a.bytes > kMaxArtifactBytes) return false;
    if (!hex64(a.sha256) || !license_ok(a.license)) return false;
  }
  return true;
}

// Opens a path for reading without blocking on a FIFO or device.
int open_nonblocking(const std::filesystem::path& path, int extra_flags) {
  for (;;) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; the callers then refuse
    // anything that is not a regular file. An open interrupted by a signal is retried; any other
    // failure returns -1 with errno left for the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Owns one descriptor and closes it when the scope ends, so every early return in read_bounded and
// verify releases it; copying is deleted so no two owners close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Turns an errno value into an Io error carrying the system's message text.
VisionError os_error(int err) { return VisionError::io(std::strerror(err)); }

// A path holding a NUL byte would name a shorter path at the system call.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Reads at most `room` bytes; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, std::size_t room) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::string_view VisionError::code() const { return kKinds[static_cast<std::size_t>(kind_)].code; }

std::string VisionError::to_string() const {
  // This kind carries the required runtime version in required_, so it has its own format instead
  // of the table prefix.
  if (kind_ == Kind::RuntimeIncompatible) return fmt::format("ONNX Runtime {} required: {}", required_, message_);
  return fmt::format("{}{}", kKinds[static_cast<std::size_t>(kind_)].prefix, message_);
}

VisionResult<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  // Refused with EINVAL before any system call sees the path.
  if (has_nul(path)) return std::unexpected(os_error(EINVAL));
  Fd fd(open_nonblocking(path, 0));
  // errno is read right after the failed open, before another call can change it.
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // A directory gets the EISDIR text; every other non-regular type, such as a FIFO, device or
  // socket, gets one shared message.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(VisionError::io("not a regular file"));
  // At most limit + 1 bytes; the largest limit has no room for the extra byte
  // and reads to the end of the file.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  std::array<char, kChunk> buf{};
  while (out.size() < cap) {
    const std::uint64_t room = cap - out.size();
    // Each read asks for the smaller of the buffer and what remains under cap. Example: limit 10
    // gives cap 11; a 12-byte file yields 11 bytes, 11 > 10, and the byte-limit error follows; a
    // 10-byte file reads 10 bytes and then meets end of file.
    const ssize_t n = read_some(fd.get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room)));
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(invalid("input exceeds byte limit"));
  }
  return out;
}

std::string digest(std::string_view bytes) { return localized::digest(bytes); }

bool license_ok(std::string_view license) { return one_of(license, kLicenses); }

VisionResult<Registry> Registry::from_text(std::string_view text) { return from_bytes(text); }

VisionResult<Registry> Registry::from_bytes(std::string_view bytes) {
  auto r = json::from_text<Registry>(bytes);
  if (!r) return std::unexpected(VisionError::json(r.error().to_string()));
  return std::move(*r);
}

VisionResult<Registry> Registry::from_value(const json::Value& document) {
  auto r = json::from_value<Registry>(document);
  if (!r) return std::unexpected(VisionError::json(r.error().to_string()));
  return std::move(*r);
}

VisionResult<Registry> Registry::pinned_dezu7() {
  // The registry text is built into the library as an asset; its absence is reported as
  // unavailable, not as an IO error.
  auto text = assets::find(kBuiltinRegistry);
  if (!text) return std::unexpected(VisionError::unavailable("built-in model registry missing"));
  auto r = from_text(*text);
  if (!r) return r;
  // Unlike the three from_ readers, both pinned_dezu7 and load validate before returning.
  if (auto st = r->validate(); !st) return std::unexpected(st.error());
  return r;
}

VisionResult<Registry> Registry::load(const std::filesystem::path& path) {
  // Open, type, size and read failures all return before any parsing.
  auto bytes = read_bounded(path, kRegistryLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto r = from_bytes(*bytes);
  if (!r) return r;
  if (auto st = r->validate(); !st) return std::unexpected(st.error());
  return r;
}

VisionResult<const Model*> Registry::model(std::string_view id) const {
  // Linear scan; the pointer refers into models and stays valid only while this registry and its
  // models vector are unchanged.
  for (const Model& m : models)
    if (m.id == id) return &m;
  // An unknown id is reported as unavailable, with the id in the message.
  return std::unexpected(VisionError::unavailable(fmt::format("{}: reviewed artifact pins/export contract required", id)));
}

VisionResult<void> Registry::validate() const {
  // Contracts are checked before the registry schema, so a bad contract is reported even when the
  // schema is wrong as well.
  for (const auto& [id, value] : contracts)
    if (auto st = validate_contract(id, value); !st) return st;
  if (schema != kRegistrySchema || models.size() > kMaxModels) return std::unexpected(invalid("registry schema/count"));
  std::set<std::string_view> ids;
  for (const Model& m : models) {
    // Formatted once per model so that each field failure names the model it came from.
    const std::string named = fmt::format("invalid model contract: {}", m.id);
    if (!model_fields_ok(m, ids)) return std::unexpected(invalid(named));
    // A parity digest is optional; when present it must be lowercase hex and equal the sha256 of
    // some artifact whose role is "parity".
    if (m.parity_sha256) {
      if (!hex64(*m.parity_sha256)) return std::unexpected(invalid(named));
      const bool pinned = std::any_of(m.artifacts.begin(), m.artifacts.end(), [&](const Artifact& a) {
        return a.role == "parity" && a.sha256 == *m.parity_sha256;
      });
      if (!pinned) return std::unexpected(invalid("parity digest requires a separately pinned parity artifact"));
    }
    if (!artifacts_ok(m)) return std::unexpected(invalid(fmt::format("invalid artifact: {}", m.id)));
    // Inserted only after every check passes; the set views the id string owned by models.
    ids.insert(m.id);
  }
  return {};
}

VisionResult<std::filesystem::path> verify(const std::filesystem::path& dir, const Artifact& artifact) {
  // The digest becomes the file name, so checking it first keeps separators and other path text
  // out of the joined path.
  if (!hex64(artifact.sha256)) return std::unexpected(invalid("artifact digest"));
  if (has_nul(dir)) return std::unexpected(os_error(EINVAL));
  std::filesystem::path path = dir / artifact.sha256;
  // The entry's own metadata first: a link, directory or device, or a file of
  // another size, fails without being opened.
  struct stat st {};
  // lstat does not follow a final link, so a symbolic link shows as a link and fails the
  // regular-file test.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != artifact.bytes)
    return std::unexpected(VisionError::integrity("artifact size/type"));
  // The file hashed is the file opened: no final link is followed, and the
  // descriptor is checked again before any byte is read.
  Fd fd(open_nonblocking(path, O_NOFOLLOW));
  if (fd.get() < 0) {
    // With O_NOFOLLOW a final symbolic link makes open fail with ELOOP; that is reported as the
    // same integrity failure as the lstat check, not as IO.
    if (errno == ELOOP) return std::unexpected(VisionError::integrity("artifact size/type"));
    return std::unexpected(os_error(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(VisionError::integrity("artifact size/type"));
  localized::Sha256 hasher;
  std::array<char, kChunk> buf{};
  std::uint64_t total = 0;
  // One byte past the expected size is read if present, so a file that grew after lstat is caught.
  // Example: bytes 100 gives cap 101; a 101-byte file leaves total at 101, which fails the
  // comparison below.
  const std::uint64_t cap = artifact.bytes + 1;
  while (total < cap) {
    const ssize_t n = read_some(fd.get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - total)));
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  const auto sum = hasher.finish();
  // Both the byte count and the hex digest must match; either mismatch gives the same hash error.
  if (total != artifact.bytes || localized::hex_text(sum) != artifact.sha256)
    return std::unexpected(VisionError::integrity("artifact hash"));
  return path;
}

VisionResult<std::vector<std::filesystem::path>> ensure(const Model& model, const std::filesystem::path& model_dir,
                                                        bool download) {
  // A download request is refused before any artifact is looked at.
  if (download) return std::unexpected(VisionError::unavailable("compile local-models to download"));
  std::vector<std::filesystem::path> paths;
  paths.reserve(model.artifacts.size());
  for (const Artifact& a : model.artifacts) {
    // Stops at the first failing artifact; on success the paths follow the order of
    // model.artifacts.
    auto p = verify(model_dir, a);
    if (!p) return std::unexpected(p.error());
    paths.push_back(std::move(*p));
  }
  return paths;
}

VisionResult<json::Value> contract(std::string_view bytes, std::string_view schema) {
  auto document = json::parse(bytes);
  if (!document) return std::unexpected(VisionError::json(document.error().to_string()));
  const json::Value* own = document->is_object() ? document->find("schema") : nullptr;
  // A document whose own schema is not the registry schema is returned as parsed, without
  // comparing it against `schema`.
  if (own == nullptr || !own->is_string() || own->as_string() != kRegistrySchema) return std::move(*document);
  auto registry = Registry::from_value(*document);
  if (!registry) return std::unexpected(registry.error());
  if (auto st = registry->validate(); !st) return std::unexpected(st.error());
  const json::Value* found = nullptr;
  std::size_t count = 0;
  // Walks contracts in id order; the count rejects both no match and more than one match.
  for (const auto& [id, value] : registry->contracts) {
    const json::Value* s = value.is_object() ? value.find("schema") : nullptr;
    if (s != nullptr && s->is_string() && s->as_string() == schema) {
      found = &value;
      ++count;
    }
  }
  if (count != 1) return std::unexpected(invalid("registry needs exactly one matching contract"));
  return *found;
}

}  // namespace quorvex::dezu7::models
