#include "hotspots.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quorvex::hotspots {

namespace {

using detail::Comp;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Position labels by vertical third (row) and horizontal third (column).
constexpr const char* kPositions[3][3] = {
    {"top-left", "top-center", "top-right"},
    {"middle-left", "center", "middle-right"},
    {"bottom-left", "bottom-center", "bottom-right"},
};

bool masked(const MaskView& mask, std::size_t i) { return mask && (*mask)[i] != 0; }

bool sizes_agree(std::span<const float> map, const MaskView& mask, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  if (map.size() != std::uint64_t{width} * height) return false;
  return !mask || mask->size() == map.size();
}

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t s = a + b;
  return s < a ? kNone : s;
}

std::uint32_t find_root(std::vector<Comp>& comps, std::uint32_t i) {
  while (comps[i].parent != i) {
    std::uint32_t up = comps[comps[i].parent].parent;
    comps[i].parent = up;  // path halving
    i = up;
  }
  return i;
}

// Key whose unsigned order is the total order of doubles.
std::uint64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Pixels looked at together for a block of zeros (of either sign).
constexpr std::size_t kZeroBlock = 16;

bool all_zero(const float* v) {
  std::uint32_t bits = 0;
  for (std::size_t j = 0; j < kZeroBlock; ++j) bits |= std::bit_cast<std::uint32_t>(v[j]) & 0x7fffffffu;
  return bits == 0;
}

// Whether a zero (of either sign) is not above the threshold.
bool zeros_are_cold(float threshold) { return !(0.0f > threshold); }

bool hot(std::span<const float> map, const MaskView& mask, std::size_t i, float threshold) {
  const float v = map[i];
  return std::isfinite(v) && !masked(mask, i) && v > threshold;
}

// Appends `length` pixels from `start`, joining a run that ends at `start`.
void append_run(std::vector<std::array<std::uint32_t, 2>>& runs, std::uint32_t start, std::uint32_t length) {
  if (!runs.empty() && std::uint64_t{runs.back()[0]} + runs.back()[1] == start)
    runs.back()[1] += length;
  else
    runs.push_back({start, length});
}

}  // namespace

namespace detail {

std::uint32_t merge_gap(std::uint32_t width, std::uint32_t height) {
  return std::max<std::uint32_t>(2, std::max(width, height) / 100);
}

bool close(const Comp& a, const Comp& b, std::uint32_t gap) {
  return sat_add(b.max_x, gap) >= a.min_x && sat_add(a.max_x, gap) >= b.min_x && sat_add(b.max_y, gap) >= a.min_y &&
         sat_add(a.max_y, gap) >= b.min_y;
}

void absorb(Comp& a, const Comp& b) {
  a.count += b.count;
  a.error_sum += b.error_sum;
  a.min_x = std::min(a.min_x, b.min_x);
  a.min_y = std::min(a.min_y, b.min_y);
  a.max_x = std::max(a.max_x, b.max_x);
  a.max_y = std::max(a.max_y, b.max_y);
}

void rank(std::vector<Ranked>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) {
    return total_order_key(a.comp.error_sum) > total_order_key(b.comp.error_sum);
  });
}

Labelled label_components(std::span<const float> map, MaskView mask, std::uint32_t width, std::uint32_t height,
                          float threshold) {
  Labelled out;
  if (!sizes_agree(map, mask, width, height)) return out;
  const std::size_t w = width;
  // Provisional labels of the row above and of the current row: 0, or 1 + the
  // index of the component that was the pixel's root when it was labelled.
  std::vector<std::uint32_t> above(w, 0), current(w, 0);
  std::vector<Comp> comps;
  double total = 0;
  // Zeros, most of a map, change nothing when they are not hot: total starts
  // at +0 and, as a sum of finite values, never becomes -0, so adding a zero
  // leaves it as it is. Blocks of zeros are then passed over whole.
  const bool zeros_inert = zeros_are_cold(threshold);

  for (std::uint32_t y = 0; y < height; ++y) {
    std::swap(above, current);
    std::fill(current.begin(), current.end(), 0);
    const std::size_t row = y * w;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = row + x;
      if (zeros_inert && x % kZeroBlock == 0 && std::size_t{x} + kZeroBlock <= w && all_zero(map.data() + i)) {
        x += kZeroBlock - 1;
        continue;
      }
      const float v = map[i];
      if (!std::isfinite(v) || masked(mask, i)) continue;
      total += static_cast<double>(v);
      if (!(v > threshold)) continue;

      // Already scanned neighbours: left, above-left, above, above-right.
      std::uint32_t neighbours[4];
      int count = 0;
      if (x > 0) neighbours[count++] = current[x - 1];
      if (y > 0) {
        if (x > 0) neighbours[count++] = above[x - 1];
        neighbours[count++] = above[x];
        if (x + 1 < width) neighbours[count++] = above[x + 1];
      }
      std::uint32_t root = kNone;
      for (int k = 0; k < count; ++k) {
        const std::uint32_t l = neighbours[k];
        if (l == 0) continue;
        const std::uint32_t r = find_root(comps, l - 1);
        if (root == kNone) {
          root = r;
        } else if (r != root) {
          comps[r].parent = root;
          absorb(comps[root], comps[r]);
        }
      }
      if (root == kNone) {
        root = static_cast<std::uint32_t>(comps.size());
        comps.push_back(Comp{0, 0.0, root, x, y, x, y});
      }
      Comp& c = comps[root];
      c.count += 1;
      c.error_sum += static_cast<double>(v);
      c.min_x = std::min(c.min_x, x);
      c.max_x = std::max(c.max_x, x);
      c.max_y = std::max(c.max_y, y);
      // The left neighbour, when hot, comes first and its root stays the root:
      // a run within a row carries one label, recorded at its first pixel.
      if (x == 0 || current[x - 1] == 0) out.run_labels.push_back(root + 1);
      current[x] = root + 1;
    }
  }
  out.total_error = total;

  for (auto& l : out.run_labels) l = find_root(comps, l - 1) + 1;
  for (std::uint32_t i = 0; i < comps.size(); ++i)
    if (comps[i].parent == i) out.roots.push_back(Ranked{comps[i], {i + 1}});
  return out;
}

namespace {

// The restart-from-the-first-pair merge, computed without restarting.
//
// Invariant: no pair (i, j) with i < p is close, except pairs (i, p) after
// list[p] has grown. After list[p] absorbs its first close successor, the
// literal search would next find (i0, p) for the smallest i0 < p close to the
// grown list[p], if any; otherwise (p, j) for the smallest j > p. Both searches
// ask for the smallest position in a range whose box is close to a given one.
// They are answered by a tree over list positions whose nodes hold the union
// box of their live components: a subtree whose union box is not close to the
// query cannot hold a close component (closeness only grows with the box), so
// the leftmost descent skips it whole.
class Merger {
 public:
  Merger(std::vector<Ranked>& list, std::uint32_t gap) : list_(list), gap_(gap) {
    const std::size_t n = list.size();
    ids_.resize(n);
    head_.resize(n);
    tail_.resize(n);
    next_.assign(n, kNone);
    comps_.resize(n);
    leaves_ = 1;
    while (leaves_ < n) leaves_ *= 2;
    tree_.assign(2 * leaves_, kEmpty);
    for (std::uint32_t i = 0; i < n; ++i) {
      ids_[i] = i;
      head_[i] = tail_[i] = i;
      comps_[i] = list[i].comp;
      tree_[leaves_ + i] = box_of(comps_[i]);
    }
    for (std::size_t k = leaves_ - 1; k >= 1; --k) tree_[k] = unite(tree_[2 * k], tree_[2 * k + 1]);
  }

  void run() {
    std::size_t p = 0;
    while (p < ids_.size()) {
      const std::size_t b = first_close(p, p + 1, ids_.size());
      if (b == kNoPos) {
        ++p;
        continue;
      }
      join(p, b);
      for (;;) {
        const std::size_t i0 = first_close(p, 0, p);
        if (i0 == kNoPos) break;
        join(i0, p);
        p = i0;
      }
    }
    // Write the surviving components back, with their merged label lists in order.
    std::vector<Ranked> out;
    out.reserve(ids_.size());
    for (std::uint32_t id : ids_) {
      Ranked r;
      r.comp = comps_[id];
      for (std::uint32_t k = head_[id]; k != kNone; k = next_[k]) r.labels.push_back(list_[k].labels.front());
      out.push_back(std::move(r));
    }
    list_ = std::move(out);
  }

 private:
  static constexpr std::size_t kNoPos = std::numeric_limits<std::size_t>::max();
  struct Box {
    std::uint32_t min_x, min_y, max_x, max_y;  // empty when min_x > max_x
  };
  static constexpr Box kEmpty{kNone, kNone, 0, 0};
  static constexpr std::size_t kScan = 16;

  static Box box_of(const Comp& c) { return Box{c.min_x, c.min_y, c.max_x, c.max_y}; }
  static Box unite(const Box& a, const Box& b) {
    return Box{std::min(a.min_x, b.min_x), std::min(a.min_y, b.min_y), std::max(a.max_x, b.max_x),
               std::max(a.max_y, b.max_y)};
  }
  static bool same(const Box& a, const Box& b) {
    return a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x && a.max_y == b.max_y;
  }
  bool may_hold_close(const Comp& q, const Box& u) const {
    if (u.min_x > u.max_x) return false;
    Comp c;
    c.min_x = u.min_x;
    c.min_y = u.min_y;
    c.max_x = u.max_x;
    c.max_y = u.max_y;
    return close(q, c, gap_);
  }

  void set_leaf(std::size_t pos, const Box& box) {
    std::size_t k = leaves_ + pos;
    tree_[k] = box;
    for (k /= 2; k >= 1; k /= 2) {
      const Box u = unite(tree_[2 * k], tree_[2 * k + 1]);
      if (same(u, tree_[k])) break;  // the ancestors above are unchanged too
      tree_[k] = u;
    }
  }

  // List position a absorbs list position b; the last element takes b's place.
  void join(std::size_t a, std::size_t b) {
    const std::uint32_t ia = ids_[a], ib = ids_[b];
    absorb(comps_[ia], comps_[ib]);
    next_[tail_[ia]] = head_[ib];
    tail_[ia] = tail_[ib];
    set_leaf(a, box_of(comps_[ia]));
    const std::uint32_t last = ids_.back();
    ids_.pop_back();
    set_leaf(ids_.size(), kEmpty);
    if (b < ids_.size()) {
      ids_[b] = last;
      set_leaf(b, box_of(comps_[last]));
    }
  }

  // Smallest position in [lo, hi) whose component is close to the one at q.
  std::size_t first_close(std::size_t q, std::size_t lo, std::size_t hi) const {
    if (lo >= hi) return kNoPos;
    const Comp& qc = comps_[ids_[q]];
    // A short ascending scan first: with large or crowded boxes the answer is usually near the start.
    const std::size_t scan_end = std::min(hi, lo + kScan);
    for (std::size_t at = lo; at < scan_end; ++at)
      if (close(qc, comps_[ids_[at]], gap_)) return at;
    return scan_end < hi ? descend(qc, 1, 0, leaves_, scan_end, hi) : kNoPos;
  }

  std::size_t descend(const Comp& q, std::size_t node, std::size_t node_lo, std::size_t node_hi, std::size_t lo,
                      std::size_t hi) const {
    if (node_hi <= lo || node_lo >= hi || !may_hold_close(q, tree_[node])) return kNoPos;
    if (node >= leaves_) return node_lo;  // a leaf's box is its component's box
    const std::size_t mid = node_lo + (node_hi - node_lo) / 2;
    const std::size_t left = descend(q, 2 * node, node_lo, mid, lo, hi);
    return left != kNoPos ? left : descend(q, 2 * node + 1, mid, node_hi, lo, hi);
  }

  std::vector<Ranked>& list_;
  std::uint32_t gap_;
  std::vector<std::uint32_t> ids_;  // list position -> component id
  std::vector<Comp> comps_;
  std::vector<std::uint32_t> head_, tail_, next_;  // merged label chains, in append order
  std::size_t leaves_ = 1;
  std::vector<Box> tree_;  // union boxes over list positions; leaves from leaves_
};

}  // namespace

void merge_close(std::vector<Ranked>& list, std::uint32_t gap) {
  if (list.size() < 2) return;
  Merger(list, gap).run();
}

}  // namespace detail

namespace {

using detail::Ranked;

report::Hotspot describe(const Ranked& r, std::span<const float> map, const MaskView& mask, std::uint32_t width,
                         std::uint32_t height, double total_error) {
  const detail::Comp& c = r.comp;
  report::Hotspot h;
  std::uint64_t count = 0;
  double sum = 0, max = 0;
  for (std::uint32_t y = c.min_y; y <= c.max_y; ++y) {
    const std::size_t row = std::size_t{y} * width;
    for (std::uint32_t x = c.min_x; x <= c.max_x; ++x) {
      const std::size_t i = row + x;
      const float v = map[i];
      if (!std::isfinite(v) || masked(mask, i)) continue;
      ++count;
      sum += static_cast<double>(v);
      max = std::max(max, static_cast<double>(v));
    }
  }
  const std::uint32_t bw = c.max_x - c.min_x + 1, bh = c.max_y - c.min_y + 1;
  h.rect_px = {c.min_x, c.min_y, bw, bh};
  h.rect_frac = {static_cast<double>(c.min_x) / width, static_cast<double>(c.min_y) / height,
                 static_cast<double>(bw) / width, static_cast<double>(bh) / height};
  h.area_px = c.count;
  h.area_frac = static_cast<double>(c.count) / (static_cast<double>(width) * static_cast<double>(height));
  h.mean_flip = count == 0 ? 0.0 : sum / static_cast<double>(count);
  h.max_flip = max;
  h.share_of_total_error = total_error > 0 ? c.error_sum / total_error : 0.0;
  const std::uint64_t row = std::min<std::uint64_t>(
      2, 3 * (2 * std::uint64_t{c.min_y} + bh) / (2 * std::uint64_t{std::max<std::uint32_t>(height, 1)}));
  const std::uint64_t col = std::min<std::uint64_t>(
      2, 3 * (2 * std::uint64_t{c.min_x} + bw) / (2 * std::uint64_t{std::max<std::uint32_t>(width, 1)}));
  h.position = kPositions[row][col];
  return h;
}

}  // namespace

std::vector<report::Hotspot> find_hotspots(std::span<const float> map, MaskView mask, std::uint32_t width,
                                           std::uint32_t height, const Settings& settings) {
  if (settings.count == 0 || !sizes_agree(map, mask, width, height)) return {};
  detail::Labelled found = detail::label_components(map, mask, width, height, settings.threshold);
  std::vector<Ranked>& list = found.roots;
  if (list.empty()) return {};
  detail::rank(list);
  detail::merge_close(list, detail::merge_gap(width, height));
  detail::rank(list);
  const double total = found.total_error;
  if (settings.min_share > 0 && total > 0)
    std::erase_if(list, [&](const Ranked& r) { return !(r.comp.error_sum / total >= settings.min_share); });
  if (list.size() > settings.count) list.resize(settings.count);

  std::vector<report::Hotspot> out;
  out.reserve(list.size());
  for (const Ranked& r : list) out.push_back(describe(r, map, mask, width, height, total));

  // Pixel runs of every kept hotspot: the runs of hot pixels are found again in
  // index order, the n-th of them is the n-th entry of run_labels. The walk
  // stops after the last run a kept hotspot owns.
  std::uint32_t max_label = 0;
  for (const Ranked& r : list)
    for (std::uint32_t l : r.labels) max_label = std::max(max_label, l);
  std::vector<std::int32_t> owner(std::size_t{max_label} + 1, -1);
  for (std::size_t k = 0; k < list.size(); ++k)
    for (std::uint32_t l : list[k].labels) owner[l] = static_cast<std::int32_t>(k);
  const auto owner_of = [&](std::uint32_t l) { return l == 0 || l > max_label ? -1 : owner[l]; };
  std::size_t runs_left = found.run_labels.size();
  while (runs_left > 0 && owner_of(found.run_labels[runs_left - 1]) < 0) --runs_left;
  const bool zeros_cold = zeros_are_cold(settings.threshold);
  auto next_label = found.run_labels.begin();
  const std::size_t w = width;
  for (std::uint32_t y = 0; y < height && runs_left > 0; ++y) {
    const std::size_t row = y * w;
    std::uint32_t x = 0;
    while (x < width) {
      const std::size_t i = row + x;
      if (zeros_cold && x % kZeroBlock == 0 && std::size_t{x} + kZeroBlock <= w && all_zero(map.data() + i)) {
        x += kZeroBlock;
        continue;
      }
      if (!hot(map, mask, i, settings.threshold)) {
        ++x;
        continue;
      }
      std::uint32_t end = x + 1;
      while (end < width && hot(map, mask, row + end, settings.threshold)) ++end;
      const std::int32_t o = owner_of(*next_label++);
      if (o >= 0) append_run(out[static_cast<std::size_t>(o)].pixel_runs, static_cast<std::uint32_t>(i), end - x);
      x = end;
      if (--runs_left == 0) break;
    }
  }
  return out;
}

std::vector<Run> threshold_runs(std::span<const float> map, MaskView mask, float threshold) {
  std::vector<Run> runs;
  if (mask && mask->size() != map.size()) return runs;
  // Blocks of zeros, most of a map, are passed over whole when zeros are cold.
  const bool zeros_cold = zeros_are_cold(threshold);
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (zeros_cold && i % kZeroBlock == 0 && i + kZeroBlock <= map.size() && all_zero(map.data() + i)) {
      i += kZeroBlock - 1;
      continue;
    }
    const float v = map[i];
    if (!std::isfinite(v) || !(v > threshold) || masked(mask, i)) continue;
    const auto index = static_cast<std::uint32_t>(i);
    if (!runs.empty() && std::uint64_t{runs.back().first} + runs.back().second == index)
      ++runs.back().second;
    else
      runs.emplace_back(index, 1);
  }
  return runs;
}

bool has_severe_component(std::span<const float> map, MaskView mask, std::uint32_t width, std::uint32_t height,
                          std::uint32_t min_pixels, double level) {
  if (!sizes_agree(map, mask, width, height) || map.empty()) return false;
  const std::uint64_t need = std::max<std::uint32_t>(min_pixels, 1);
  auto qualifies = [&](std::size_t i) {
    const float v = map[i];
    return !masked(mask, i) && std::isfinite(v) && static_cast<double>(v) >= level;
  };
  std::vector<std::uint8_t> visited(map.size(), 0);
  std::vector<std::size_t> stack;
  const std::size_t w = width;
  for (std::size_t start = 0; start < map.size(); ++start) {
    if (visited[start] || !qualifies(start)) continue;
    visited[start] = 1;
    stack.assign(1, start);
    std::uint64_t filled = 1;
    if (filled >= need) return true;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const std::size_t x = i % w, y = i / w;
      for (int dy = -1; dy <= 1; ++dy) {
        if ((dy < 0 && y == 0) || (dy > 0 && y + 1 >= height)) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx == 0 && dy == 0) || (dx < 0 && x == 0) || (dx > 0 && x + 1 >= w)) continue;
          const std::size_t j = (y + dy) * w + (x + dx);
          if (visited[j] || !qualifies(j)) continue;
          visited[j] = 1;
          if (++filled >= need) return true;
          stack.push_back(j);
        }
      }
    }
  }
  return false;
}

}  // namespace quorvex::hotspots
