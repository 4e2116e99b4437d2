#pragma once
// SHA-256 of many messages side by side: one message per vector lane (16
// with AVX-512, 8 with AVX2, one at a time in plain code), so that a core
// hashes several files or texts in the time the one-message form takes for
// one. The digests are those of any SHA-256.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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

// The code that compresses: chosen from the CPU, or set by tests (a form the
// CPU lacks falls back to the next narrower one).
enum class Form { Plain, Avx2, Avx512 };
void use_form(Form form);
Form best_form();

}  // namespace quorvex::general::sha256_lanes
