// libbz2's own single-threaded streams, the reference the parallel bzip2
// engine is held to, and inputs shaped to hit libbz2's block edges.
#ifndef PACKDIFF_REFERENCE_BZ2_SERIAL_H
#define PACKDIFF_REFERENCE_BZ2_SERIAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace packdiff::reference {

using byte_vector = std::vector<std::uint8_t>;

// BZ2_bzWriteOpen(block_size, verbosity 0, work factor 0), BZ2_bzWrite of
// data in one call and BZ2_bzWriteClose (not abandoned), into memory.
byte_vector bz2_serial_compress(const byte_vector& data, int block_size = 9);

// What the serial reader delivers: BZ2_bzReadOpen over stream in a memory
// FILE, then BZ2_bzRead of each of read_sizes in turn.  ok is true when
// every read delivered all its bytes; out holds every byte delivered.
struct bz2_serial_result {
  bool ok = false;
  byte_vector out;
};
bz2_serial_result bz2_serial_read(const byte_vector& stream,
                                  const std::vector<std::size_t>& read_sizes);

// What BZ2_bzDecompress (small 0) makes of stream in one pass: ok when it
// reaches the end of the first stream (bytes after it are not looked at);
// out holds every byte it delivered, up to the end or the error.  It stops
// (ok false) once out holds more than most bytes.
bz2_serial_result bz2_serial_decode(const std::uint8_t* stream, std::size_t size,
                                    std::size_t most = SIZE_MAX);

// size random bytes in which no byte equals the one before it, so that each
// byte but the last adds exactly one byte to a bzip2 block.
byte_vector distinct_neighbours(std::size_t size, std::uint32_t seed);

// A stream shaped like bsdiff's records: 24-byte control records, add
// sections that are mostly zero, insert sections of random bytes.
byte_vector record_like_stream(std::size_t size, std::uint32_t seed);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_BZ2_SERIAL_H
