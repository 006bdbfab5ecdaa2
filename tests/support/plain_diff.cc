// The diff engine as first written, kept in the tests as the yardstick for
// the library's tuned engine: 64-bit indices throughout, the library's plain
// Larsson-Sadakane sort, plain binary search and chunked writer (its path for
// the largest images), and its own copy of the scan, step for step, since the
// library's scan is shared with the tuned search.  Every byte it writes,
// every alloc size and the order of the callback calls are what the library's
// bsdiff must reproduce.
#include "plain_diff.h"

#include <cstddef>
#include <cstdint>

#include "match_search.h"
#include "packdiff.h"
#include "patch_format.h"
#include "suffix_sort.h"
#include "write_chunked.h"

namespace packdiff::plain {
namespace {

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
      const match found =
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
