// Patch generation: turns an old and a new image into the record stream of a
// patch, handed to a bsdiff_sink.
//
// Method.  The old image is indexed by its suffix array.  The new image is
// scanned left to right; at each probed position the match search finds an
// exact match in the old image.  The scan keeps an alignment, the distance
// between old and new position of the last record's match, and counts how
// many bytes of each new match already agree with the old image under that
// alignment.  A record starts only where a match is longer than that count by
// more than 8 bytes, or where the new image ends.  Each record covers the new
// bytes from the end of the previous record up to the start of the new match:
// an approximate match continuing the previous alignment (add section, stored
// as byte differences), the bytes matching nothing (insert section, stored as
// they are), and a move of the old position to where the next record's add
// section begins.  The two extensions of the approximate matches are chosen
// to maximise twice the equal bytes minus the length; where they overlap, the
// overlap is split at the best-scoring point.  Every byte of output is fixed
// by these rules, so the scan is written step for step and must stay so; the
// tests hold a plain copy of this engine that it is compared with.
//
// Blocks.  The suffix array and a scratch buffer of new_size + 1 bytes for the
// whole call, the group array during the sort only; all through the sink, in
// that order and of those sizes.  How they are used inside is ours.  While
// the old image has fewer than 2^32 - 2 bytes:
// - the suffix array holds 32-bit entries in the first half of its block,
//   sorted by induced sorting (induced_sort.cc) with the group-array block
//   as work space; the order of distinct suffixes is unique, so the array is
//   the one the doubling sort (suffix_sort.cc) gives;
// - the second half of the suffix-array block holds the lists of the
//   stretches where either image repeats with a period of up to 7 bytes,
//   which let the match search step over runs and repeated patterns
//   (match_search_32.cc); its probes are those of match_search.cc.
// Larger old images take the 64-bit doubling sort and the plain search.
//
// Memory touched: the old and new images, 4 (old size + 1) bytes of suffix
// array, the sort's work space (about 0.4 to 4.25 times the old size, freed
// with the group-array block), the stretch lists and the scratch buffer as
// far as sections reach.
#include <cstddef>
#include <cstdint>

#include "induced_sort.h"
#include "match_search.h"
#include "match_search_32.h"
#include "packdiff.h"
#include "patch_format.h"
#include "suffix_sort.h"
#include "write_chunked.h"

namespace packdiff {
namespace {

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

// The scan over the new image; search(new_pos) is the match search over the
// whole suffix array.  False when a write failed.
template <typename Search>
bool scan(const diff_images& in, const Search& search, std::uint8_t* scratch,
          bsdiff_sink* sink) noexcept {
  scan_state st;
  while (st.new_pos < in.new_size) {
    std::int64_t aligned_count = 0;
    st.new_pos += st.match_len;
    std::int64_t count_end = st.new_pos;
    while (st.new_pos < in.new_size) {
      const match found = search(st.new_pos);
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

// The 32-bit sort into the first half of the suffix-array block.  Should
// the work space ever fall short, the doubling sort runs in both blocks and
// its result is narrowed in place (entry i is read before its bytes are
// overwritten).
void sort_32(void* array_block, void* group_block, std::size_t array_bytes,
             const std::uint8_t* old_data, std::int64_t old_size) noexcept {
  auto* sa32 = static_cast<std::uint32_t*>(array_block);
  const auto n = static_cast<std::uint32_t>(old_size);
  if (sort_suffixes_32(sa32, old_data, n, group_block, array_bytes)) return;
  auto* sa64 = static_cast<std::int64_t*>(array_block);
  sort_suffixes(sa64, static_cast<std::int64_t*>(group_block), old_data, old_size);
  for (std::uint64_t i = 0; i <= n; ++i) sa32[i] = static_cast<std::uint32_t>(sa64[i]);
}

int make_patch_32(const diff_images& in, void* array_block, std::size_t array_bytes,
                  std::uint8_t* scratch, bsdiff_sink* sink) noexcept {
  const auto* sa32 = static_cast<const std::uint32_t*>(array_block);
  const std::size_t entries = static_cast<std::size_t>(in.old_size) + 1;
  // Stretch lists in the half of the block that the 32-bit entries leave
  // free, an equal share for each period of each image; both halves are
  // multiples of 4 bytes, as repeat_span needs.
  auto* spare = reinterpret_cast<repeat_span*>(static_cast<unsigned char*>(array_block) +
                                               entries * sizeof(std::uint32_t));
  const std::size_t share =
      (array_bytes - entries * sizeof(std::uint32_t)) / sizeof(repeat_span) / (2 * kMaxPeriod);
  repeat_index old_image(in.old_data, static_cast<std::uint64_t>(in.old_size), spare, share);
  repeat_index new_image(in.new_data, static_cast<std::uint64_t>(in.new_size),
                         spare + share * kMaxPeriod, share);
  const auto search = [&](std::int64_t new_pos) {
    return find_match_32(sa32, old_image, new_image, static_cast<std::uint64_t>(new_pos));
  };
  return scan(in, search, scratch, sink) ? 0 : -1;
}

int make_patch_64(const diff_images& in, const std::int64_t* suffix_array, std::uint8_t* scratch,
                  bsdiff_sink* sink) noexcept {
  const auto search = [&](std::int64_t new_pos) {
    return find_longest_match(suffix_array, in.old_data, in.old_size, in.new_data + new_pos,
                              in.new_size - new_pos, 0, in.old_size);
  };
  return scan(in, search, scratch, sink) ? 0 : -1;
}

int make_patch(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
               std::int64_t new_size, bsdiff_sink* sink) noexcept {
  std::size_t array_bytes = 0;
  std::size_t scratch_bytes = 0;
  if (!block_sizes(old_size, new_size, &array_bytes, &scratch_bytes)) {
    return -1;
  }
  const bool narrow = static_cast<std::uint64_t>(old_size) <= kMaxOldSize32;
  // Declared in allocation order, so they are released scratch first.
  const sink_block suffix_array(sink, array_bytes);
  if (suffix_array.empty()) return -1;
  const sink_block scratch(sink, scratch_bytes);
  if (scratch.empty()) return -1;
  {
    sink_block group_array(sink, array_bytes);
    if (group_array.empty()) return -1;
    if (narrow) {
      sort_32(suffix_array.as<void>(), group_array.as<void>(), array_bytes, old_data, old_size);
    } else {
      sort_suffixes(suffix_array.as<std::int64_t>(), group_array.as<std::int64_t>(), old_data,
                    old_size);
    }
  }
  const diff_images in{old_data, old_size, new_data, new_size};
  if (narrow) {
    return make_patch_32(in, suffix_array.as<void>(), array_bytes, scratch.as<std::uint8_t>(),
                         sink);
  }
  return make_patch_64(in, suffix_array.as<const std::int64_t>(), scratch.as<std::uint8_t>(), sink);
}

}  // namespace
}  // namespace packdiff

extern "C" PACKDIFF_API int bsdiff(const uint8_t* old_data, int64_t old_size,
                                   const uint8_t* new_data, int64_t new_size,
                                   struct bsdiff_sink* sink) {
  return packdiff::make_patch(old_data, old_size, new_data, new_size, sink);
}
