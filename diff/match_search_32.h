// Match search over a 32-bit suffix array, with the same probes and the same
// result as find_longest_match, but comparisons that skip what is known.
#ifndef PACKDIFF_DIFF_MATCH_SEARCH_32_H
#define PACKDIFF_DIFF_MATCH_SEARCH_32_H

#include <cstddef>
#include <cstdint>

#include "match_search.h"

namespace packdiff {

// One maximal run of a single byte value: positions start .. end-1.
struct byte_run {
  std::uint32_t start;
  std::uint32_t end;
};

// Every maximal run of at least min_length equal bytes of an image, in
// position order.  With min_length == 0 there is no list and runs are found
// by reading the bytes.
struct run_list {
  const byte_run* runs = nullptr;
  std::size_t count = 0;
  std::uint32_t min_length = 0;
};

// Lists the runs of data[0 .. size-1] (size < 2^32) that are at least 32
// bytes long, or 64, 128, ... until the list fits in capacity entries at
// out.  Returns a list with min_length 0 when even runs of 2^31 bytes do not
// fit.
run_list list_runs(const std::uint8_t* data, std::uint64_t size, byte_run* out,
                   std::size_t capacity) noexcept;

// An image and its run list.
struct run_image {
  const std::uint8_t* data;
  std::uint64_t size;
  run_list runs;
};

// Number of equal leading bytes of old.data[a ..] and new.data[b ..], at most
// count (which neither image may overrun).  Long runs of one byte value are
// stepped over through the run lists.
std::uint64_t common_prefix_runs(const run_image& old_image, std::uint64_t a,
                                 const run_image& new_image, std::uint64_t b,
                                 std::uint64_t count) noexcept;

// find_longest_match(suffix_array, old, old_size, new + new_pos, new_size -
// new_pos, 0, old_size), probe for probe, for a suffix array of 32-bit
// entries.  The bytes that both ends of the interval share with the new rest
// are shared by every slot between them and are not compared again, and the
// prefix counts of the two final candidates are those of their probes.
match find_match_32(const std::uint32_t* suffix_array, const run_image& old_image,
                    const run_image& new_image, std::uint64_t new_pos) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_DIFF_MATCH_SEARCH_32_H
