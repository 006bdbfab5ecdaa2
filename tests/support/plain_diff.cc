// The diff engine as first written, kept verbatim in the tests as the
// yardstick for the library's tuned engine: 64-bit indices throughout, the
// Larsson-Sadakane sort with its constant-stack refine_group, the plain
// binary search with memcmp and the scan step for step.  Every byte it writes,
// every alloc size and the order of the callback calls are what the library's
// bsdiff must reproduce.
#include "plain_diff.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "packdiff.h"
#include "patch_format.h"

namespace packdiff::plain {
namespace {

struct plain_match {
  std::int64_t length;
  std::int64_t position;
};

// ---- suffix sort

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

// Initial grouping by the first byte.  Slot 0 is kept for the empty suffix;
// the suffixes beginning with byte c fill their bucket in position order and
// all carry the bucket's highest slot as group number.
void group_by_first_byte(std::int64_t* suffix_array, std::int64_t* group_array,
                         const std::uint8_t* old_data, std::int64_t n) noexcept {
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

  // A byte value 0 that occurs once stays open; the first pass settles it.
  for (int c = 1; c < 256; ++c) {
    if (counter[c] == counter[c - 1] + 1) suffix_array[counter[c]] = -1;
  }
  suffix_array[0] = -1;
}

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

void sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                   const std::uint8_t* old_data, std::int64_t n) noexcept {
  group_by_first_byte(suffix_array, group_array, old_data, n);
  for (std::int64_t h = 1; suffix_array[0] != -(n + 1); h += h) {
    doubling_pass(suffix_array, group_array, n, h);
  }
  for (std::int64_t p = 0; p <= n; ++p) suffix_array[group_array[p]] = p;
}

// ---- match search

std::int64_t common_prefix_length(const std::uint8_t* a, std::int64_t a_count,
                                  const std::uint8_t* b, std::int64_t b_count) noexcept {
  std::int64_t i = 0;
  while (i < a_count && i < b_count && a[i] == b[i]) ++i;
  return i;
}

plain_match find_longest_match(const std::int64_t* suffix_array, const std::uint8_t* old_data,
                               std::int64_t old_size, const std::uint8_t* rest,
                               std::int64_t rest_count, std::int64_t lo, std::int64_t hi) noexcept {
  // mid > lo, so slot 0 (the empty suffix) is never probed.
  while (hi - lo >= 2) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const std::int64_t p = suffix_array[mid];
    const std::int64_t count = old_size - p < rest_count ? old_size - p : rest_count;
    if (std::memcmp(old_data + p, rest, static_cast<std::size_t>(count)) < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const std::int64_t lo_pos = suffix_array[lo];
  const std::int64_t hi_pos = suffix_array[hi];
  const std::int64_t x =
      common_prefix_length(old_data + lo_pos, old_size - lo_pos, rest, rest_count);
  const std::int64_t y =
      common_prefix_length(old_data + hi_pos, old_size - hi_pos, rest, rest_count);
  if (x > y) return {x, lo_pos};
  return {y, hi_pos};
}

// ---- chunked writing

std::int64_t write_chunked(bsdiff_sink* sink, const std::uint8_t* bytes,
                           std::int64_t length) noexcept {
  std::int64_t sum = 0;
  while (length > 0) {
    const std::int64_t piece = length < kMaxSection ? length : kMaxSection;
    const std::int32_t result = sink->write(sink, bytes, static_cast<std::int32_t>(piece));
    if (result == -1) return -1;
    sum += result;
    length -= piece;
    bytes += piece;
  }
  return sum;
}

// ---- patch generation

// A block obtained through the sink's alloc and returned through its dealloc.
class sink_block {
 public:
  sink_block(const bsdiff_sink* sink, std::size_t size) noexcept
      : sink_(sink), data_(sink->alloc(size)) {}
  ~sink_block() {
    if (data_ != nullptr) sink_->dealloc(data_);
  }
  sink_block(const sink_block&) = delete;
  sink_block& operator=(const sink_block&) = delete;

  bool empty() const noexcept { return data_ == nullptr; }
  template <typename T>
  T* as() const noexcept {
    return static_cast<T*>(data_);
  }

 private:
  const bsdiff_sink* sink_;
  void* data_;
};

struct diff_images {
  const std::uint8_t* old_data;
  std::int64_t old_size;
  const std::uint8_t* new_data;
  std::int64_t new_size;
  const std::int64_t* suffix_array;
};

// Where the scan stands when a record is emitted; the fields of the record
// that ends here are updated by emit_record.
struct scan_state {
  std::int64_t new_pos = 0;
  std::int64_t match_len = 0;
  std::int64_t match_pos = 0;
  std::int64_t last_new = 0;
  std::int64_t last_old = 0;
  std::int64_t last_delta = 0;
};

// Length of the forward extension from (last_new, last_old): the shortest
// length maximising 2 * (equal bytes) - length, 0 if none scores above 0.
std::int64_t forward_extension(const diff_images& in, const scan_state& st) noexcept {
  std::int64_t s = 0;
  std::int64_t score = 0;
  std::int64_t len = 0;
  for (std::int64_t k = 0; st.last_new + k < st.new_pos && st.last_old + k < in.old_size; ++k) {
    if (in.old_data[st.last_old + k] == in.new_data[st.last_new + k]) ++s;
    const std::int64_t i = k + 1;
    if (2 * s - i > 2 * score - len) {
      score = s;
      len = i;
    }
  }
  return len;
}

// Length of the backward extension from (new_pos, match_pos), by the same
// rule, reaching back at most to last_new and to old position 0.
std::int64_t backward_extension(const diff_images& in, const scan_state& st) noexcept {
  std::int64_t s = 0;
  std::int64_t score = 0;
  std::int64_t len = 0;
  for (std::int64_t i = 1; st.new_pos - i >= st.last_new && st.match_pos - i >= 0; ++i) {
    if (in.old_data[st.match_pos - i] == in.new_data[st.new_pos - i]) ++s;
    if (2 * s - i > 2 * score - len) {
      score = s;
      len = i;
    }
  }
  return len;
}

// Emits the record from last_new up to the backward extension of the current
// match, then moves last_new, last_old and last_delta on.  False when a write
// failed.
bool emit_record(const diff_images& in, scan_state& st, std::uint8_t* scratch,
                 bsdiff_sink* sink) noexcept {
  std::int64_t fwd_len = forward_extension(in, st);
  std::int64_t back_len = st.new_pos < in.new_size ? backward_extension(in, st) : 0;

  // Both extensions claim the same new bytes: the first split_len of them
  // stay forward, the rest go backward; the earliest best split wins.
  if (st.last_new + fwd_len > st.new_pos - back_len) {
    const std::int64_t overlap_len = (st.last_new + fwd_len) - (st.new_pos - back_len);
    std::int64_t s = 0;
    std::int64_t best = 0;
    std::int64_t split_len = 0;
    for (std::int64_t i = 0; i < overlap_len; ++i) {
      const std::uint8_t b = in.new_data[st.new_pos - back_len + i];
      if (b == in.old_data[st.last_old + fwd_len - overlap_len + i]) ++s;
      if (b == in.old_data[st.match_pos - back_len + i]) --s;
      if (s > best) {
        best = s;
        split_len = i + 1;
      }
    }
    fwd_len += split_len - overlap_len;
    back_len -= split_len;
  }

  const std::int64_t insert_len = (st.new_pos - back_len) - (st.last_new + fwd_len);
  std::uint8_t control[kControlSize];
  encode_offset(fwd_len, control + kAddLengthAt);
  encode_offset(insert_len, control + kInsertLengthAt);
  encode_offset((st.match_pos - back_len) - (st.last_old + fwd_len), control + kOldMoveAt);
  if (write_chunked(sink, control, kControlSize) != 0) return false;

  for (std::int64_t k = 0; k < fwd_len; ++k) {
    scratch[k] =
        static_cast<std::uint8_t>(in.new_data[st.last_new + k] - in.old_data[st.last_old + k]);
  }
  if (write_chunked(sink, scratch, fwd_len) != 0) return false;

  const std::uint8_t* inserted = in.new_data + st.last_new + fwd_len;
  for (std::int64_t k = 0; k < insert_len; ++k) scratch[k] = inserted[k];
  if (write_chunked(sink, scratch, insert_len) != 0) return false;

  st.last_new = st.new_pos - back_len;
  st.last_old = st.match_pos - back_len;
  st.last_delta = st.match_pos - st.new_pos;
  return true;
}

// True when the new byte at pos equals the old byte under alignment delta.
bool aligned_byte(const diff_images& in, std::int64_t pos, std::int64_t delta) noexcept {
  return pos + delta < in.old_size && in.old_data[pos + delta] == in.new_data[pos];
}

// The scan over the new image.  False when a write failed.
bool scan(const diff_images& in, std::uint8_t* scratch, bsdiff_sink* sink) noexcept {
  scan_state st;
  while (st.new_pos < in.new_size) {
    std::int64_t aligned_count = 0;
    st.new_pos += st.match_len;
    std::int64_t count_end = st.new_pos;
    while (st.new_pos < in.new_size) {
      const plain_match found =
          find_longest_match(in.suffix_array, in.old_data, in.old_size, in.new_data + st.new_pos,
                             in.new_size - st.new_pos, 0, in.old_size);
      st.match_len = found.length;
      st.match_pos = found.position;
      // The counted window only grows within a pass.
      for (; count_end < st.new_pos + st.match_len; ++count_end) {
        if (aligned_byte(in, count_end, st.last_delta)) ++aligned_count;
      }
      if ((st.match_len == aligned_count && st.match_len != 0) ||
          st.match_len > aligned_count + 8) {
        break;
      }
      if (aligned_byte(in, st.new_pos, st.last_delta)) --aligned_count;
      ++st.new_pos;
    }
    if (st.match_len != aligned_count || st.new_pos == in.new_size) {
      if (!emit_record(in, st, scratch, sink)) return false;
    }
  }
  return true;
}

// Byte counts of the two kinds of block, or false when one does not fit
// size_t.
bool block_sizes(std::int64_t old_size, std::int64_t new_size, std::size_t* array_bytes,
                 std::size_t* scratch_bytes) noexcept {
  if (old_size < 0 || new_size < 0) return false;
  const std::uint64_t old_entries = static_cast<std::uint64_t>(old_size) + 1;
  const std::uint64_t new_bytes = static_cast<std::uint64_t>(new_size) + 1;
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    constexpr std::uint64_t kMax = static_cast<std::size_t>(-1);
    if (old_entries > kMax / 8 || new_bytes > kMax) return false;
  } else {
    // Entries are at most 2^63, so only the multiplication can overflow.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(-1);
    if (old_entries > kMax / 8) return false;
  }
  *array_bytes = static_cast<std::size_t>(old_entries * 8);
  *scratch_bytes = static_cast<std::size_t>(new_bytes);
  return true;
}

int make_patch(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
               std::int64_t new_size, bsdiff_sink* sink) noexcept {
  std::size_t array_bytes = 0;
  std::size_t scratch_bytes = 0;
  if (!block_sizes(old_size, new_size, &array_bytes, &scratch_bytes)) {
    return -1;
  }
  // Declared in allocation order, so they are released scratch first.
  const sink_block suffix_array(sink, array_bytes);
  if (suffix_array.empty()) return -1;
  const sink_block scratch(sink, scratch_bytes);
  if (scratch.empty()) return -1;
  {
    sink_block group_array(sink, array_bytes);
    if (group_array.empty()) return -1;
    sort_suffixes(suffix_array.as<std::int64_t>(), group_array.as<std::int64_t>(), old_data,
                  old_size);
  }
  const diff_images in{old_data, old_size, new_data, new_size,
                       suffix_array.as<const std::int64_t>()};
  return scan(in, scratch.as<std::uint8_t>(), sink) ? 0 : -1;
}

}  // namespace

int plain_bsdiff(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
                 std::int64_t new_size, bsdiff_sink* sink) noexcept {
  return make_patch(old_data, old_size, new_data, new_size, sink);
}

void plain_sort_suffixes(std::int64_t* suffix_array, std::int64_t* group_array,
                         const std::uint8_t* old_data, std::int64_t n) noexcept {
  sort_suffixes(suffix_array, group_array, old_data, n);
}

}  // namespace packdiff::plain
