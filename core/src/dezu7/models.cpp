#include "dezu7/models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "assets.hpp"

namespace quorvex::dezu7::models {

namespace {

struct KindText {
  std::string_view code;
  std::string_view prefix;
};

constexpr std::array<KindText, 6> kKinds = {{
    {"runtime_incompatible", "ONNX Runtime "},
    {"invalid_vision_input", "invalid vision input: "},
    {"vision_unavailable", "vision capability unavailable: "},
    {"model_integrity", "model integrity failure: "},
    {"io_error", "vision IO: "},
    {"invalid_json", "vision JSON: "},
}};

constexpr std::string_view kBuiltinRegistry = "models/registry.json";

}  // namespace

std::string_view VisionError::code() const { return kKinds[static_cast<std::size_t>(kind_)].code; }

std::string VisionError::to_string() const {
  if (kind_ == Kind::RuntimeIncompatible) return fmt::format("ONNX Runtime {} required: {}", required_, message_);
  return fmt::format("{}{}", kKinds[static_cast<std::size_t>(kind_)].prefix, message_);
}

VisionResult<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  // Non-blocking, so that a named pipe or a device never holds the caller:
  // anything but a regular file is refused before the first read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(VisionError::io(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(VisionError::io(std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(VisionError::invalid_input("input must be a regular file"));
  }
  // At most limit + 1 bytes; the largest limit has no room for the extra byte
  // and reads to the end of the file.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  std::array<char, 65536> buf{};
  while (out.size() < cap) {
    const std::uint64_t room = cap - out.size();
    const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(VisionError::io(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return std::unexpected(VisionError::invalid_input("input exceeds byte limit"));
  return out;
}

VisionResult<Registry> Registry::from_bytes(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(VisionError::json(value.error().to_string()));
  Registry r;
  const json::Value* schema = value->is_object() ? value->find("schema") : nullptr;
  const json::Value* models = value->is_object() ? value->find("models") : nullptr;
  if (schema == nullptr || !schema->is_string()) return std::unexpected(VisionError::json("missing field `schema`"));
  if (models == nullptr || !models->is_array()) return std::unexpected(VisionError::json("missing field `models`"));
  r.schema_ = schema->as_string();
  for (const json::Value& m : models->as_array()) {
    const json::Value* id = m.is_object() ? m.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) return std::unexpected(VisionError::json("missing field `id`"));
    r.models_.push_back(Model{id->as_string(), m});
  }
  if (const json::Value* contracts = value->find("contracts")) r.contracts_ = *contracts;
  else r.contracts_ = json::Value::object();
  return r;
}

VisionResult<Registry> Registry::pinned_dezu7() {
  auto text = assets::find(kBuiltinRegistry);
  if (!text) return std::unexpected(VisionError::unavailable("built-in model registry missing"));
  return from_bytes(*text);
}

VisionResult<Registry> Registry::load(const std::filesystem::path& path) {
  auto bytes = read_bounded(path, kRegistryLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return from_bytes(*bytes);
}

VisionResult<const Model*> Registry::model(std::string_view id) const {
  for (const Model& m : models_)
    if (m.id == id) return &m;
  return std::unexpected(VisionError::unavailable(fmt::format("{}: reviewed artifact pins/export contract required", id)));
}

VisionResult<std::vector<std::filesystem::path>> ensure(const Model&, const std::filesystem::path&, bool download) {
  if (download) return std::unexpected(VisionError::unavailable("compile local-models to download"));
  return std::unexpected(VisionError::unavailable("artifact verification is not available in this build"));
}

}  // namespace quorvex::dezu7::models
