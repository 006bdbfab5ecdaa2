// Every place in a byte string where a bzip2 block or end magic could begin.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_SCAN_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_SCAN_H

#include <cstddef>
#include <cstdint>

#include "parallel/threads/pod_buffer.h"

namespace packdiff {

// A hit: bit offset << 1, low bit set for the end magic.
using bz2_magic_hits = pod_buffer<std::uint64_t>;

inline std::uint64_t bz2_hit_bit(std::uint64_t hit) noexcept { return hit >> 1; }
inline bool bz2_hit_is_end(std::uint64_t hit) noexcept { return (hit & 1) != 0; }

// Appends to hits, in increasing order, every bit offset p with
// first_bit <= p and p + 48 <= 8 * size at which the 48 bits of data are the
// block magic or the end magic.  Runs on up to threads threads (the calling
// one included).  False when memory ran out.
bool find_bz2_magics(const std::uint8_t* data, std::size_t size, std::uint64_t first_bit,
                     unsigned threads, bz2_magic_hits* hits) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_SCAN_H
