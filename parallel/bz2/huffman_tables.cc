// Table choice and code lengths of a bzip2 block, exactly as libbz2 makes
// them, so that a block coded here has libbz2's bits.
//
// Tables: 2 to 6 by the number of symbols.  The first guess gives each
// table a contiguous range of symbol values holding about an equal share of
// the symbols (cost 0 inside the range, 15 outside); then four rounds of:
// every group of 50 symbols picks the table that codes it in the fewest bits
// (the lowest-numbered one on a tie), and each table's code lengths are
// rebuilt from the symbols of the groups that picked it.  The codes follow
// from the lengths canonically: shorter codes first, equal lengths in symbol
// order.
//
// Cost: 4 rounds of 50 × tables additions per group, a few microseconds per
// table build; memory on the stack.
#include "parallel/bz2/huffman_tables.h"

#include <cstring>

namespace packdiff {
namespace {

// A node's weight carries its frequency in the upper 24 bits and the depth
// of its subtree in the low 8, so that among equal frequencies the
// shallower subtree is merged first.
constexpr std::uint32_t weight_of(std::uint32_t w) noexcept { return w & 0xFFFFFF00u; }
constexpr std::uint32_t depth_of(std::uint32_t w) noexcept { return w & 0xFFu; }
constexpr std::uint32_t add_weights(std::uint32_t a, std::uint32_t b) noexcept {
  return (weight_of(a) + weight_of(b)) |
         (1 + (depth_of(a) > depth_of(b) ? depth_of(a) : depth_of(b)));
}

void assign_codes(std::uint32_t* code, const std::uint8_t* length, unsigned alphabet) noexcept {
  unsigned shortest = 32, longest = 0;
  for (unsigned s = 0; s < alphabet; ++s) {
    if (length[s] > longest) longest = length[s];
    if (length[s] < shortest) shortest = length[s];
  }
  std::uint32_t next = 0;
  for (unsigned n = shortest; n <= longest; ++n) {
    for (unsigned s = 0; s < alphabet; ++s) {
      if (length[s] == n) code[s] = next++;
    }
    next <<= 1;
  }
}

}  // namespace

void make_bz2_code_lengths(std::uint8_t* length, const std::uint32_t* frequency, unsigned alphabet,
                           unsigned max_length) noexcept {
  // Nodes 1 .. alphabet are the leaves, then the merged nodes; node 0 is a
  // sentinel of weight 0 above the heap's root.
  std::uint32_t heap[kBz2MaxAlphabet + 2];
  std::uint32_t weight[kBz2MaxAlphabet * 2];
  int parent[kBz2MaxAlphabet * 2];
  unsigned depth[kBz2MaxAlphabet * 2];
  for (unsigned s = 0; s < alphabet; ++s)
    weight[s + 1] = (frequency[s] == 0 ? 1 : frequency[s]) << 8;

  for (;;) {
    unsigned nodes = alphabet;
    unsigned size = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    const auto up = [&](unsigned at) {
      const std::uint32_t moving = heap[at];
      while (weight[moving] < weight[heap[at >> 1]]) {
        heap[at] = heap[at >> 1];
        at >>= 1;
      }
      heap[at] = moving;
    };
    // The root's entry sinks past every smaller or equal entry on the path
    // of lesser children.  The weights on that path only grow, so the same
    // place is found by taking the whole path up one step and letting the
    // entry climb back from its end: one comparison a level fewer on the
    // way down, and the entry, taken from the heap's end, seldom climbs.
    const auto down = [&](unsigned at) {
      const std::uint32_t moving = heap[at];
      for (;;) {
        unsigned child = at << 1;
        if (child > size) break;
        if (child < size && weight[heap[child + 1]] < weight[heap[child]]) ++child;
        heap[at] = heap[child];
        at = child;
      }
      heap[at] = moving;
      up(at);
    };
    for (unsigned s = 1; s <= alphabet; ++s) {
      parent[s] = -1;
      heap[++size] = s;
      up(size);
    }
    while (size > 1) {
      const std::uint32_t first = heap[1];
      heap[1] = heap[size--];
      down(1);
      const std::uint32_t second = heap[1];
      heap[1] = heap[size--];
      down(1);
      ++nodes;
      parent[first] = parent[second] = static_cast<int>(nodes);
      weight[nodes] = add_weights(weight[first], weight[second]);
      parent[nodes] = -1;
      heap[++size] = nodes;
      up(size);
    }

    // Every node's depth from the root down: a parent is made after its
    // children, so it has the higher number.
    bool too_long = false;
    depth[nodes] = 0;
    for (unsigned k = nodes - 1; k >= 1; --k) depth[k] = depth[parent[k]] + 1;
    for (unsigned s = 1; s <= alphabet; ++s) {
      length[s - 1] = static_cast<std::uint8_t>(depth[s]);
      if (depth[s] > max_length) too_long = true;
    }
    if (!too_long) return;
    for (unsigned s = 1; s <= alphabet; ++s) weight[s] = (1 + (weight[s] >> 8) / 2) << 8;
  }
}

void choose_bz2_tables(const std::uint16_t* symbols, std::size_t count,
                       const std::uint32_t* frequency, unsigned alphabet, bz2_tables* tables,
                       std::uint8_t* selectors) noexcept {
  constexpr std::uint8_t kInside = 0, kOutside = 15;
  const unsigned n_tables = count < 200    ? 2
                            : count < 600  ? 3
                            : count < 1200 ? 4
                            : count < 2400 ? 5
                                           : 6;
  tables->count = n_tables;
  std::memset(tables->length, kOutside, sizeof tables->length);

  // First guess: table n_tables - 1 takes the lowest symbols, and so on
  // down; every other boundary after the first steps back one symbol.
  {
    std::size_t left = count;
    unsigned first = 0;
    for (unsigned part = n_tables; part > 0; --part) {
      const std::size_t share = left / part;
      int last = static_cast<int>(first) - 1;
      std::size_t taken = 0;
      while (taken < share && last < static_cast<int>(alphabet) - 1) {
        ++last;
        taken += frequency[last];
      }
      if (last > static_cast<int>(first) && part != n_tables && part != 1 &&
          (n_tables - part) % 2 == 1) {
        taken -= frequency[last];
        --last;
      }
      for (unsigned s = 0; s < alphabet; ++s) {
        tables->length[part - 1][s] =
            static_cast<int>(s) >= static_cast<int>(first) && static_cast<int>(s) <= last
                ? kInside
                : kOutside;
      }
      first = static_cast<unsigned>(last + 1);
      left -= taken;
    }
  }

  std::uint32_t picked[kBz2MaxTables][kBz2MaxAlphabet];
  for (int round = 0; round < 4; ++round) {
    std::memset(picked, 0, sizeof picked);
    std::size_t group = 0;
    for (std::size_t start = 0; start < count; start += kBz2GroupSize, ++group) {
      const std::size_t end = count - start < kBz2GroupSize ? count : start + kBz2GroupSize;
      unsigned cost[kBz2MaxTables] = {};
      for (std::size_t i = start; i < end; ++i) {
        const unsigned s = symbols[i];
        for (unsigned t = 0; t < n_tables; ++t) cost[t] += tables->length[t][s];
      }
      unsigned best = 0;
      for (unsigned t = 1; t < n_tables; ++t) {
        if (cost[t] < cost[best]) best = t;
      }
      selectors[group] = static_cast<std::uint8_t>(best);
      for (std::size_t i = start; i < end; ++i) ++picked[best][symbols[i]];
    }
    for (unsigned t = 0; t < n_tables; ++t) {
      make_bz2_code_lengths(tables->length[t], picked[t], alphabet, kBz2MaxCodeLength);
    }
  }
  for (unsigned t = 0; t < n_tables; ++t)
    assign_codes(tables->code[t], tables->length[t], alphabet);
}

}  // namespace packdiff
