// A bzip2 compressor for one block's worth of input whose bits equal
// libbz2's.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_CODER_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_CODER_H

#include <cstddef>
#include <cstdint>

#include "parallel/bz2/bit_writer.h"
#include "parallel/threads/pod_buffer.h"

namespace packdiff {

// Writes to output the stream that BZ2_bzBuffToBuffCompress(block size
// level, verbosity 0, work factor 0) makes of input[0 .. size-1], and the
// place of its block, for an input that libbz2 codes as exactly one block
// (what bz2_block_cutter gives between two cuts).  level is 1 .. 9; the
// patch body uses 9.
//
// Returns false, with output unspecified, when it does not code this input
// itself: an empty input, one libbz2 would cut into several blocks, a block
// made of one string repeated (whose equal rotations libbz2 orders in a way
// of its own), or a heap that refuses memory.  The caller then asks libbz2.
//
// Cost: linear passes over the input, a suffix sort of the coded block, the
// table rounds; about 10 bytes per coded byte of memory on top of the
// output.  Thread-safe: no state outside its arguments.
bool encode_bz2_block(const std::uint8_t* input, std::size_t size, byte_buffer* output,
                      bz2_single_block* block, unsigned level = 9) noexcept;

// The same stream for the block whose run-coded bytes (four equal bytes and
// a count byte for each run of 4 to 255, shorter runs as themselves; what
// bz2_block_cutter writes) are coded[0 .. n-1]: no pass over the input,
// whose runs may be hundreds of times the block.  The same refusals; and n
// must be below bz2_block_room(level).
bool encode_bz2_coded_block(const std::uint8_t* coded, std::size_t n, byte_buffer* output,
                            bz2_single_block* block, unsigned level = 9) noexcept;

// Appends to input the bytes that the run-coded block coded[0 .. n-1]
// stands for; false when the heap refuses.
bool expand_bz2_runs(const std::uint8_t* coded, std::size_t n, byte_buffer* input) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_CODER_H
