// Patch generation: turns an old and a new image into the record stream of a
// patch, handed to a bsdiff_sink.  The old image is indexed by its suffix
// array (induced_sort.cc); the scan (record_scan.h) probes it with the match
// search (match_search.cc) and writes the records.
//
// Blocks.  The suffix array and a scratch buffer of new_size + 1 bytes for the
// whole call, the group array during the sort only; all through the sink, in
// that order and of those sizes (8 (old size + 1), new size + 1, 8 (old size
// + 1)).  How they are used inside is ours.  The engine is one body over the
// width of a suffix-array entry:
// - while the old image has fewer than 2^32 - 2 bytes, entries are 32 bits
//   wide and fill the first half of the suffix-array block; the second half
//   holds where the suffixes of each pair of first bytes lie (for an old
//   image of 128 KiB or more), which lets the match search skip the top of its
//   binary search, and the lists of the stretches where either image repeats
//   with a period of up to 7 bytes, which let it step over runs and repeated
//   patterns;
// - larger old images take 64-bit entries, which fill the whole block; the
//   search then finds the stretches by reading the bytes.
// Either way the induced sort works in the group-array block, which always
// holds its work space (induced_sort.h), and the order of distinct suffixes
// is unique, so both widths give the same array and the same records.
//
// Memory touched: the old and new images, 4 or 8 (old size + 1) bytes of
// suffix array, the sort's work space (at most about 2 or 4.6 times the old
// size, freed with the group-array block), the stretch lists and the scratch
// buffer as far as sections reach; in the scan's frame, the agreements its
// comparisons learn (diagonal_agreements.h, about 3 KiB).
#include <cstddef>
#include <cstdint>

#include "diff/induced_sort.h"
#include "diff/make_patch.h"
#include "diff/match_search.h"
#include "diff/record_scan.h"
#include "packdiff.h"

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

// Scans with the match search over the sorted suffix array.  The part of the
// suffix-array block that the entries leave free holds, with 32-bit entries,
// room for the byte-pair slots of the old image where that part is at least
// twice their size, then the stretch lists, an equal share for each list
// of each image (kSpanLists); both halves, and the slots, are multiples of 4 bytes, as
// repeat_span needs.  Neither changes a result, only how soon it is found.
// Counting the pairs costs about a pass over the old image, which pays once
// the searches are many (binaries) and not where long matches leave few
// (text): so the slots are built once the scan has made one search per 128
// bytes of the old image (the counting costs about as much as 1 search
// saves per 100 bytes; text pairs make fewer, typescript.js one per 220,
// binaries one per 6 to 250).
template <typename index_t>
int scan_with(const diff_images& in, void* array_block, std::size_t array_bytes,
              std::uint8_t* scratch, bsdiff_sink* sink) noexcept {
  const auto* const suffix_array = static_cast<const index_t*>(array_block);
  const std::size_t entry_bytes = (static_cast<std::size_t>(in.old_size) + 1) * sizeof(index_t);
  unsigned char* free_part = static_cast<unsigned char*>(array_block) + entry_bytes;
  std::size_t free_bytes = array_bytes - entry_bytes;
  pair_slots<index_t>* pair_room = nullptr;
  if constexpr (sizeof(index_t) == 4) {
    static_assert(sizeof(pair_slots<index_t>) % 4 == 0);
    if (free_bytes >= 2 * sizeof(pair_slots<index_t>)) {
      pair_room = reinterpret_cast<pair_slots<index_t>*>(free_part);
      free_part += sizeof(pair_slots<index_t>);
      free_bytes -= sizeof(pair_slots<index_t>);
    }
  }
  const pair_slots<index_t>* pairs = nullptr;
  std::uint64_t searches_before_pairs = static_cast<std::uint64_t>(in.old_size) / 128;
  auto* spare = reinterpret_cast<repeat_span*>(free_part);
  image_indexes images =
      index_images(in.old_data, static_cast<std::uint64_t>(in.old_size), in.new_data,
                   static_cast<std::uint64_t>(in.new_size), spare, repeat_share(free_bytes));
  diagonal_agreements agreements;
  const auto search = [&](std::int64_t new_pos) {
    if constexpr (sizeof(index_t) == 4) {
      if (pair_room != nullptr && searches_before_pairs-- == 0) {
        find_pair_slots(in.old_data, static_cast<index_t>(in.old_size), pair_room);
        pairs = pair_room;
        pair_room = nullptr;
      }
    }
    return find_match(suffix_array, images.old_image, images.new_image,
                      static_cast<std::uint64_t>(new_pos), pairs, &agreements);
  };
  return scan(in, search, scratch, sink, &agreements) ? 0 : -1;
}

}  // namespace

int make_patch(const std::uint8_t* old_data, std::int64_t old_size, const std::uint8_t* new_data,
               std::int64_t new_size, bsdiff_sink* sink, index_width width) noexcept {
  std::size_t array_bytes = 0;
  std::size_t scratch_bytes = 0;
  if (!block_sizes(old_size, new_size, &array_bytes, &scratch_bytes)) {
    return -1;
  }
  const bool narrow =
      width == index_width::narrow ||
      (width == index_width::automatic && static_cast<std::uint64_t>(old_size) <= kMaxOldSize32);
  if (narrow && static_cast<std::uint64_t>(old_size) > kMaxOldSize32) return -1;
  // Declared in allocation order, so they are released scratch first.
  const sink_block suffix_array(sink, array_bytes);
  if (suffix_array.empty()) return -1;
  const sink_block scratch(sink, scratch_bytes);
  if (scratch.empty()) return -1;
  {
    sink_block group_array(sink, array_bytes);
    if (group_array.empty()) return -1;
    const auto n = static_cast<std::uint64_t>(old_size);
    const bool sorted =
        narrow ? induced_sort(suffix_array.as<std::uint32_t>(), old_data,
                              static_cast<std::uint32_t>(n), group_array.as<void>(), array_bytes)
               : induced_sort(suffix_array.as<std::uint64_t>(), old_data, n, group_array.as<void>(),
                              array_bytes);
    // The group-array block always holds the sort's work space.
    if (!sorted) return -1;
  }
  const diff_images in{old_data, old_size, new_data, new_size};
  return narrow ? scan_with<std::uint32_t>(in, suffix_array.as<void>(), array_bytes,
                                           scratch.as<std::uint8_t>(), sink)
                : scan_with<std::uint64_t>(in, suffix_array.as<void>(), array_bytes,
                                           scratch.as<std::uint8_t>(), sink);
}

}  // namespace packdiff

extern "C" PACKDIFF_API int bsdiff(const uint8_t* old_data, int64_t old_size,
                                   const uint8_t* new_data, int64_t new_size,
                                   struct bsdiff_sink* sink) {
  return packdiff::make_patch(old_data, old_size, new_data, new_size, sink,
                              packdiff::index_width::automatic);
}
