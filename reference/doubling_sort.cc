// Suffix sorting by prefix doubling (N. J. Larsson and K. Sadakane, "Faster
// suffix sorting", 1999, in the qsufsort form).
//
// Algorithm.  Suffixes are first bucketed by their first byte.  Then passes
// with depth h = 1, 2, 4, ... refine every group of suffixes that agree in
// their first h bytes by the group number of the suffix h bytes further on.
// A group's number is its highest slot, so comparing group numbers compares
// the next h bytes.  Group numbers are overwritten in place as soon as a group
// splits, and later comparisons in the same pass already see them; this often
// ends the sort a pass or two early.  Slots whose suffix is alone in its group
// are final: they hold -1, and a pass merges runs of final slots into one -L
// entry so that later passes step over them at once.
//
// Cost.  O(n log n) time; the two caller's arrays of n + 1 entries, 256
// counters and a constant amount of stack, whatever the input.
//
// Refinement without recursion.  A group of 16 or more slots is split three
// ways around the key of its middle slot.  The lesser part is refined
// completely before the equal part gets its group number, and the greater
// part comes last; since comparisons read group numbers as they stand at that
// moment, this order is part of the result.  Done by
// plain recursion on the lesser part, the nesting can grow with the group's
// size: one level per partition when the pivot keeps having the largest key.
// Instead, refine_group descends into the lesser part in a loop and leaves
// its continuation - where the equal part begins and where the greater part
// begins - written in suffix_array itself.  The slots of pending equal and
// greater parts are not read by anything until their partition resumes (keys
// are read through group_array only), so the first slot of each pending equal
// part and of each non-empty pending greater part has its position stored in
// a tagged negative form.  When a part is finished, the scan from its end
// over the following non-negative slots finds the next tag: the two kinds of
// tag say whether it begins the waiting greater part or, if that part is
// empty, the equal part of the frame further out.  The operations happen in
// exactly the order of the recursion; the extra scans cost no more than the
// partitions that follow them.
#include "reference/doubling_sort.h"

#include <cstdint>
#include <utility>

namespace packdiff::reference {
namespace {

// Groups below this many slots are refined by repeated selection.
constexpr std::int64_t kPartitionMin = 16;

// Tags for the continuation slots.  Positions are below 2^61 because both
// arrays of n + 1 eight-byte entries exist, so the tagged values stay apart:
// an equal-part start holds -1 - p (at least -2^61), a greater-part start
// holds -1 - p - 2^62.
constexpr std::int64_t kGreaterTag = std::int64_t{1} << 62;

void tag_equal_start(std::int64_t* suffix_array, std::int64_t slot) noexcept {
  suffix_array[slot] = -1 - suffix_array[slot];
}

void tag_greater_start(std::int64_t* suffix_array, std::int64_t slot) noexcept {
  suffix_array[slot] = -1 - suffix_array[slot] - kGreaterTag;
}

bool is_greater_tag(std::int64_t value) noexcept { return value < -kGreaterTag; }

void untag(std::int64_t* suffix_array, std::int64_t slot) noexcept {
  const std::int64_t magnitude = -1 - suffix_array[slot];
  suffix_array[slot] = magnitude >= kGreaterTag ? magnitude - kGreaterTag : magnitude;
}

// Refines slots start .. end-1 (fewer than 16) by selecting, again and again,
// the members with the smallest key among those left.
void select_groups(std::int64_t* suffix_array, std::int64_t* group_array, std::int64_t start,
                   std::int64_t end, std::int64_t h) noexcept {
  std::int64_t j = 0;
  for (std::int64_t k = start; k < end; k += j) {
    j = 1;
    std::int64_t x = group_array[suffix_array[k] + h];
    for (std::int64_t i = 1; k + i < end; ++i) {
      const std::int64_t y = group_array[suffix_array[k + i] + h];
      if (y < x) {
        x = y;
        j = 0;
      }
      if (y == x) {
        std::swap(suffix_array[k + j], suffix_array[k + i]);
        ++j;
      }
    }
    for (std::int64_t s = k; s < k + j; ++s) {
      group_array[suffix_array[s]] = k + j - 1;
    }
    if (j == 1) suffix_array[k] = -1;
  }
}

struct partition_bounds {
  std::int64_t lt;  // first slot of the equal part
  std::int64_t eq;  // first slot of the greater part
};

// Three-way partition of slots start .. end-1 around the key of the middle
// slot, by one counting scan and two placing scans that only swap.
partition_bounds partition(std::int64_t* suffix_array, const std::int64_t* group_array,
                           std::int64_t start, std::int64_t end, std::int64_t h) noexcept {
  const auto key = [&](std::int64_t slot) { return group_array[suffix_array[slot] + h]; };
  const std::int64_t x = key(start + (end - start) / 2);
  std::int64_t less = 0;
  std::int64_t equal = 0;
  for (std::int64_t s = start; s < end; ++s) {
    const std::int64_t y = key(s);
    if (y < x) {
      ++less;
    } else if (y == x) {
      ++equal;
    }
  }
  const std::int64_t lt = start + less;
  const std::int64_t eq = lt + equal;

  // A slot is examined again after a swap brings a new suffix into it.
  std::int64_t i = start;
  std::int64_t j = 0;
  std::int64_t k = 0;
  while (i < lt) {
    const std::int64_t y = key(i);
    if (y < x) {
      ++i;
    } else if (y == x) {
      std::swap(suffix_array[i], suffix_array[lt + j]);
      ++j;
    } else {
      std::swap(suffix_array[i], suffix_array[eq + k]);
      ++k;
    }
  }
  while (lt + j < eq) {
    if (key(lt + j) == x) {
      ++j;
    } else {
      std::swap(suffix_array[lt + j], suffix_array[eq + k]);
      ++k;
    }
  }
  return {lt, eq};
}

// Gives the equal part lt .. eq-1 its group number; a lone member is final.
void close_equal_part(std::int64_t* suffix_array, std::int64_t* group_array, std::int64_t lt,
                      std::int64_t eq) noexcept {
  for (std::int64_t s = lt; s < eq; ++s) group_array[suffix_array[s]] = eq - 1;
  if (eq - lt == 1) suffix_array[lt] = -1;
}

void notify(const sort_observer* observer, sort_stage stage, std::int64_t depth,
            const std::int64_t* suffix_array, const std::int64_t* group_array) noexcept {
  if (observer != nullptr) {
    observer->observe(observer->context, stage, depth, suffix_array, group_array);
  }
}

// Initial grouping by the first byte.  Slot 0 is kept for the empty suffix;
// the suffixes beginning with byte c fill their bucket in position order and
// all carry the bucket's highest slot as group number.
void group_by_first_byte(std::int64_t* suffix_array, std::int64_t* group_array,
                         const std::uint8_t* old_data, std::int64_t n,
                         const sort_observer* observer) noexcept {
  std::int64_t counter[256] = {};
  for (std::int64_t p = 0; p < n; ++p) ++counter[old_data[p]];
  for (int c = 1; c < 256; ++c) counter[c] += counter[c - 1];
  for (int c = 255; c > 0; --c) counter[c] = counter[c - 1];
  counter[0] = 0;
  for (std::int64_t p = 0; p < n; ++p) {
    const std::int64_t slot = ++counter[old_data[p]];
    suffix_array[slot] = p;
  }
  suffix_array[0] = n;
  for (std::int64_t p = 0; p < n; ++p) group_array[p] = counter[old_data[p]];
  group_array[n] = 0;
  notify(observer, sort_stage::bucketed, 0, suffix_array, group_array);

  // A byte value 0 that occurs once stays open; the first pass settles it.
  for (int c = 1; c < 256; ++c) {
    if (counter[c] == counter[c - 1] + 1) suffix_array[counter[c]] = -1;
  }
  suffix_array[0] = -1;
  notify(observer, sort_stage::grouped, 0, suffix_array, group_array);
}

// One pass at depth h: refines every open group and merges the runs of final
// slots met on the way.  Slots made final by this pass are merged by the next.
void doubling_pass(std::int64_t* suffix_array, std::int64_t* group_array, std::int64_t n,
                   std::int64_t h) noexcept {
  std::int64_t run = 0;
  std::int64_t i = 0;
  while (i <= n) {
    if (suffix_array[i] < 0) {
      run -= suffix_array[i];
      i -= suffix_array[i];
    } else {
      if (run != 0) suffix_array[i - run] = -run;
      const std::int64_t length = group_array[suffix_array[i]] + 1 - i;
      refine_group(suffix_array, group_array, i, length, h);
      i += length;
      run = 0;
    }
  }
  if (run != 0) suffix_array[i - run] = -run;
}

}  // namespace

void refine_group(std::int64_t* suffix_array, std::int64_t* group_array, std::int64_t start,
                  std::int64_t length, std::int64_t h) noexcept {
  const std::int64_t top_end = start + length;
  // The part being refined is start .. end-1.  Every pending part lies above
  // it, between end and top_end, and begins with a tagged slot.
  std::int64_t end = top_end;
  for (;;) {
    if (end - start < kPartitionMin) {
      select_groups(suffix_array, group_array, start, end, h);
    } else {
      const partition_bounds part = partition(suffix_array, group_array, start, end, h);
      if (part.lt > start) {
        tag_equal_start(suffix_array, part.lt);
        if (part.eq < end) tag_greater_start(suffix_array, part.eq);
        end = part.lt;
        continue;
      }
      close_equal_part(suffix_array, group_array, part.lt, part.eq);
      if (end > part.eq) {
        start = part.eq;
        continue;
      }
    }

    // The part ending at end is finished.  Unless it was the whole group, end
    // is where the equal part of the partition waiting for it begins: read
    // that partition's bounds back, close its equal part and go on with its
    // greater part, or, when that is empty, finish it too.
    for (;;) {
      if (end == top_end) return;
      const std::int64_t lt = end;
      untag(suffix_array, lt);
      std::int64_t eq = lt + 1;
      while (eq < top_end && suffix_array[eq] >= 0) ++eq;
      std::int64_t outer_end = eq;
      if (eq < top_end && is_greater_tag(suffix_array[eq])) {
        untag(suffix_array, eq);
        ++outer_end;
        while (outer_end < top_end && suffix_array[outer_end] >= 0) {
          ++outer_end;
        }
      }
      close_equal_part(suffix_array, group_array, lt, eq);
      end = outer_end;
      if (end > eq) {
        start = eq;
        break;
      }
    }
  }
}

void sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                   const std::uint8_t* old_data, std::int64_t n,
                   const sort_observer* observer) noexcept {
  group_by_first_byte(suffix_array, group_array, old_data, n, observer);
  for (std::int64_t h = 1; suffix_array[0] != -(n + 1); h += h) {
    doubling_pass(suffix_array, group_array, n, h);
    notify(observer, sort_stage::after_pass, h, suffix_array, group_array);
  }
  for (std::int64_t p = 0; p <= n; ++p) suffix_array[group_array[p]] = p;
  notify(observer, sort_stage::inverted, 0, suffix_array, group_array);
}

void sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                   const std::uint8_t* old_data, std::int64_t n) noexcept {
  sort_suffixes(suffix_array, group_array, old_data, n, nullptr);
}

}  // namespace packdiff::reference
