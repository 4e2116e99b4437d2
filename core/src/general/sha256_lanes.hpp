#pragma once
// SHA-256 of many messages side by side: one message per vector lane (16
// with AVX-512, 8 with AVX2, one at a time in plain code), so that a core
// hashes several files or texts in the time the one-message form takes for
// one. The digests are those of any SHA-256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "localized.hpp"

namespace quorvex::general::sha256_lanes {

inline constexpr std::size_t kBlock = 64;
inline constexpr std::size_t kMaxLanes = 16;

using Digest = std::array<std::uint8_t, 32>;

// The chaining value of one message.
struct State {
  std::array<std::uint32_t, 8> h{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
};

// Lane i takes counts[i] whole 64-byte blocks from data[i] into states[i];
// the three spans have the same length (any number of lanes).
void compress(std::span<State> states, std::span<const std::uint8_t* const> data,
              std::span<const std::size_t> counts);

// The digest of a message of `length` bytes whose first length - tail.size()
// bytes (a whole number of blocks) went into `state`; `tail` is shorter
// than a block.
Digest finish(State state, std::span<const std::uint8_t> tail, std::uint64_t length);

// The digests of whole messages, out[i] of messages[i].
void digests(std::span<const std::span<const std::uint8_t>> messages, std::span<Digest> out);

// Several messages fed piece by piece, all of them at each step.
class Streams {
 public:
  explicit Streams(std::size_t n);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  // pieces[i] continues message i (an empty piece adds nothing).
  void update(std::span<const std::span<const std::uint8_t>> pieces);
  // The digest of message i; the stream then starts a new message, so one
  // stream can hash several files one after another.
  Digest finish(std::size_t i);

 private:
  bool library_;
  std::vector<State> states_;
  std::vector<std::array<std::uint8_t, kBlock>> carry_;  // the start of a block not yet whole
  std::vector<std::size_t> carried_;
  std::vector<std::uint64_t> length_;
  std::vector<localized::Sha256> hashers_;  // the library form: one message at a time
};

// The code that hashes: chosen from the CPU, or set by tests (a vector form
// the CPU lacks falls back to the next narrower one). Library hashes streams
// and whole messages of 4 KiB or more one at a time with the library's
// SHA-256, which uses the CPU's SHA instructions: chosen where the CPU has
// them, as one long message then goes faster than sixteen in lanes. Shorter
// messages and the block function `compress` use the lanes (the widest
// vector form) under Library too.
enum class Form { Plain, Avx2, Avx512, Library };
void use_form(Form form);
Form best_form();

}  // namespace quorvex::general::sha256_lanes
