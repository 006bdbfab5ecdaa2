// The suffix array of the old image for the parallel engine, with 32-bit
// entries.
#ifndef PACKDIFF_PARALLEL_DIFF_PARALLEL_SORT_H
#define PACKDIFF_PARALLEL_DIFF_PARALLEL_SORT_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// How the scans are cut into blocks (tests make them tiny to reach every
// path on small inputs).  Images, and levels of names, shorter than
// min_parallel_size are sorted on the calling thread; so are the induction
// scans of levels of names shorter than min_parallel_names, whose blocks
// leave most moves to one thread (near buckets): below about 0.8 M names
// the team loses to one thread.  Images shorter than min_parallel_image
// are sorted on the calling thread too, in bsdiff's 8 (n + 1) bytes of
// room: the team's byte-level blocks are cut short by bucket heads that lie
// close together, and below about 2 MB the team loses.  The blocks of the
// levels of names are shorter than the byte level's: the moves that land
// in the block itself go on one thread, and they grow with its length.
// The measurements behind each bound are in bench/RESULTS.md.
struct sort_layout {
  std::uint32_t min_parallel_size;
  std::uint32_t block_per_thread;      // the most slots a thread takes in a block
  std::uint32_t min_block_per_thread;  // shorter blocks are scanned on one thread
  std::uint32_t serial_run;            // slots scanned on one thread before looking again
  std::uint32_t min_parallel_names = 0;
  std::uint32_t min_parallel_image = 0;
  std::uint32_t name_block_per_thread = 0;  // in the levels of names; 0: block_per_thread
};

inline constexpr sort_layout kDefaultSortLayout{
    .min_parallel_size = 1u << 18,
    .block_per_thread = 1u << 14,
    .min_block_per_thread = 1u << 11,
    .serial_run = 1u << 12,
    .min_parallel_names = 1u << 19,
    .min_parallel_image = 1u << 21,
    .name_block_per_thread = 1u << 12,
};

// How many of `threads` the sort of an n-byte image should take: below
// 256 KiB of image a member, a member's share of each scan is too short to
// pay for the team's meetings (hundreds a level).  At least 1.  The machine's
// load bounds the team too (fit_to_machine, for the caller to apply).
unsigned fit_sort_team(unsigned threads, std::uint64_t n) noexcept;

// Writes the sorted suffixes of old_data[0 .. n-1] to suffix_array[0 .. n]
// (suffix_array[0] == n), the same array as induced_sort gives (the order is
// unique), using up to `threads` threads.  n <= kMaxOldSize32.  Takes its
// work space from malloc; false when the heap refuses it.  No thread
// outlives the call.
bool parallel_sort_suffixes(std::uint32_t* suffix_array, const std::uint8_t* old_data,
                            std::uint32_t n, unsigned threads,
                            const sort_layout& layout = kDefaultSortLayout) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_DIFF_PARALLEL_SORT_H
