// SHA-256 of many messages side by side gives, in every code form this CPU
// has, the digests of the one-message SHA-256.
#include "general/sha256_lanes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "localized.hpp"

namespace quorvex::general::sha256_lanes {
namespace {

// Lists the forms to run: Plain and Library every time, Avx2 and Avx512 only when best_form()
// ranks at or above them. This relies on the wider forms comparing greater in Form's ordering.
std::vector<Form> forms() {
  std::vector<Form> all = {Form::Plain, Form::Library};
  if (best_form() >= Form::Avx2) all.push_back(Form::Avx2);
  if (best_form() >= Form::Avx512) all.push_back(Form::Avx512);
  return all;
}

// Switches to one form for the length of a loop iteration. On destruction it goes back to
// best_form(), so a failed ASSERT that leaves the scope early does not leave later tests running
// in a narrower form.
struct FormGuard {
  explicit FormGuard(Form f) { use_form(f); }
  ~FormGuard() { use_form(best_form()); }
};

// Makes n messages, each of random length 0 to max_length inclusive and filled with random bytes.
// The generator is taken by reference, so successive calls continue one seeded sequence and every
// run sees the same messages.
std::vector<std::vector<std::uint8_t>> messages(std::mt19937& rng, std::size_t n, std::size_t max_length) {
  std::vector<std::vector<std::uint8_t>> out(n);
  for (auto& m : out) {
    m.resize(rng() % (max_length + 1));
    for (auto& b : m) b = std::uint8_t(rng());
  }
  return out;
}

TEST(Sha256Lanes, DigestsOfManyMessagesInEveryForm) {
  std::mt19937 rng(7);
  // Lengths around the padding edges (55, 56, 63, 64 bytes), ragged groups
  // of every width, and a few long messages beside short ones.
  std::vector<std::vector<std::vector<std::uint8_t>>> groups;
  // Group sizes 1, 2, 3, just below, at and above 8 and 16, and 33, each with lengths up to 200
  // bytes. This way groups rarely fill whole lanes and a single message forms a group of one.
  for (std::size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 33}) groups.push_back(messages(rng, n, 200));
  std::vector<std::vector<std::uint8_t>> edges;
  // Every edge message is the byte 0x61 repeated. 119/120 and 127/128 repeat the 55/56 and 63/64
  // split one block later.
  for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128}) edges.push_back(std::vector<std::uint8_t>(len, 0x61));
  groups.push_back(edges);
  auto mixed = messages(rng, 20, 100);
  // resize pads with 1s and 2s, stretching two lanes to 70000 and 131072 bytes. The other eighteen
  // stay at 100 bytes or fewer, so most lanes end long before these two.
  mixed[3].resize(70000, 1);
  mixed[11].resize(131072, 2);
  groups.push_back(mixed);
  for (Form f : forms()) {
    FormGuard guard(f);
    for (const auto& group : groups) {
      // Each vector converts to a read-only span. out holds one Digest per message, in the same
      // order.
      std::vector<std::span<const std::uint8_t>> spans(group.begin(), group.end());
      std::vector<Digest> out(group.size());
      digests(spans, out);
      // Every lane must equal the one-message reference digest, compared as hex text.
      for (std::size_t i = 0; i < group.size(); ++i)
        EXPECT_EQ(localized::hex_text(out[i]), localized::digest(std::span<const std::uint8_t>(group[i])))
            << "form " << int(f) << " length " << group[i].size();
    }
  }
}

TEST(Sha256Lanes, PiecewiseCompressThenFinish) {
  std::mt19937 rng(9);
  auto group = messages(rng, 12, 5000);
  for (Form f : forms()) {
    FormGuard guard(f);
    // Each message fed in pieces of whole blocks of different sizes per lane.
    std::vector<State> states(group.size());
    std::vector<std::size_t> fed(group.size(), 0);
    // Eight rounds of partial feeding. Each round passes all lanes to compress at once, so lanes
    // with a count of zero must come out unchanged.
    for (std::size_t round = 0; round < 8; ++round) {
      std::vector<const std::uint8_t*> data;
      std::vector<std::size_t> counts;
      for (std::size_t i = 0; i < group.size(); ++i) {
        // left is the number of whole unfed blocks. The count for lane i is min(left, (i + round)
        // % 5), between 0 and 4. For example, lane 2 feeds 2 blocks in round 0 and none in round
        // 3, while lane 3 feeds 3 and then 1.
        const std::size_t left = (group[i].size() - fed[i]) / kBlock;
        counts.push_back(std::min<std::size_t>(left, (i + round) % 5));
        // The pointer is at the first unfed byte. When the count is zero it may sit at the end of
        // the message.
        data.push_back(group[i].data() + fed[i]);
      }
      compress(states, data, counts);
      for (std::size_t i = 0; i < group.size(); ++i) fed[i] += counts[i] * kBlock;
    }
    // whole is the length rounded down to a multiple of kBlock. Any whole blocks the rounds left
    // over go through compress with a one-state span, which may be a count of zero.
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::size_t whole = (group[i].size() / kBlock) * kBlock;
      std::vector<const std::uint8_t*> data{group[i].data() + fed[i]};
      std::vector<std::size_t> counts{(whole - fed[i]) / kBlock};
      compress(std::span<State>(&states[i], 1), data, counts);
      // finish takes the tail shorter than one block and the full message length, so the padding
      // it adds depends on the total, not on the tail alone.
      const Digest d = finish(states[i], std::span<const std::uint8_t>(group[i]).subspan(whole), group[i].size());
      EXPECT_EQ(localized::hex_text(d), localized::digest(std::span<const std::uint8_t>(group[i]))) << int(f);
    }
  }
}

TEST(Sha256Lanes, StreamsFedInUnevenPieces) {
  std::mt19937 rng(11);
  auto group = messages(rng, 19, 9000);
  // An emptied message only ever gets empty pieces and must still finish to the digest of the
  // empty message.
  group[4].clear();
  for (Form f : forms()) {
    FormGuard guard(f);
    Streams streams(group.size());
    std::vector<std::size_t> fed(group.size(), 0);
    for (bool more = true; more;) {
      more = false;
      std::vector<std::span<const std::uint8_t>> pieces(group.size());
      for (std::size_t i = 0; i < group.size(); ++i) {
        // A piece is up to 299 bytes, capped at what is left. Pieces therefore cut across block
        // edges and are often empty once a message is used up.
        const std::size_t n = std::min<std::size_t>(group[i].size() - fed[i], rng() % 300);
        pieces[i] = std::span<const std::uint8_t>(group[i]).subspan(fed[i], n);
        fed[i] += n;
        // The loop goes on until every message is fully fed. Later rounds hand empty pieces to
        // streams that have finished.
        more |= fed[i] < group[i].size();
      }
      streams.update(pieces);
    }
    for (std::size_t i = 0; i < group.size(); ++i)
      EXPECT_EQ(localized::hex_text(streams.finish(i)), localized::digest(std::span<const std::uint8_t>(group[i])))
          << "form " << int(f) << " length " << group[i].size();
  }
}

// Each of the 17 streams runs through its own queue. The test relies on finish(i) leaving stream i
// ready for a fresh message.
TEST(Sha256Lanes, StreamsTakeOneMessageAfterAnother) {
  std::mt19937 rng(12);
  // Each stream hashes its own queue of messages; a stream whose message is
  // fed whole is finished there and starts the next one while the others go
  // on, so new messages begin beside half-fed ones and after carried bytes.
  constexpr std::size_t kStreams = 17;
  std::vector<std::vector<std::vector<std::uint8_t>>> queues;
  // Each queue holds 1 to 4 messages of up to 3000 bytes. A message can have length 0, in which
  // case it is fed as an empty piece and finished in its first round.
  for (std::size_t i = 0; i < kStreams; ++i) queues.push_back(messages(rng, 1 + rng() % 4, 3000));
  for (Form f : forms()) {
    FormGuard guard(f);
    Streams streams(kStreams);
    // at[i] indexes the stream's current message and fed[i] counts its bytes given so far.
    std::vector<std::size_t> at(kStreams, 0), fed(kStreams, 0);
    for (bool more = true; more;) {
      more = false;
      std::vector<std::span<const std::uint8_t>> pieces(kStreams);
      for (std::size_t i = 0; i < kStreams; ++i) {
        // A stream whose queue is used up keeps the default empty span for the rest of the loop.
        if (at[i] == queues[i].size()) continue;
        const auto& m = queues[i][at[i]];
        const std::size_t n = std::min<std::size_t>(m.size() - fed[i], rng() % 400);
        pieces[i] = std::span<const std::uint8_t>(m).subspan(fed[i], n);
        fed[i] += n;
      }
      streams.update(pieces);
      for (std::size_t i = 0; i < kStreams; ++i) {
        if (at[i] == queues[i].size()) continue;
        const auto& m = queues[i][at[i]];
        // Only after update does a fully fed message get finished. fed is then reset to zero, so
        // the next message's first piece arrives in the following round.
        if (fed[i] == m.size()) {
          EXPECT_EQ(localized::hex_text(streams.finish(i)), localized::digest(std::span<const std::uint8_t>(m)))
              << "form " << int(f) << " stream " << i << " message " << at[i];
          ++at[i];
          fed[i] = 0;
        }
        // more stays true while any queue still has a message waiting.
        more |= at[i] < queues[i].size();
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::general::sha256_lanes
