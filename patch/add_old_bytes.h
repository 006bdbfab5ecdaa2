// The add section of a record: each byte of the section plus the old byte it
// pairs with, modulo 256.  Shared by every engine that applies records.
#ifndef PACKDIFF_PATCH_ADD_OLD_BYTES_H
#define PACKDIFF_PATCH_ADD_OLD_BYTES_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

// out[i] = out[i] + old[i] (mod 256) for i in 0 .. count-1, many bytes a
// step.  The two ranges may be the same or apart, not partly overlapping.
void add_bytes(std::uint8_t* out, const std::uint8_t* old, std::size_t count) noexcept;

// section[i] += old_data[old_pos + i] for the i in 0 .. length-1 whose old
// index lies inside the old image (old_size bytes); old_pos is taken modulo
// 2^64, so positions before the image are those with the top bit set.
// Bytes paired with positions outside the image stay as they are.
void add_old_bytes(std::uint8_t* section, std::int64_t length, const std::uint8_t* old_data,
                   std::int64_t old_size, std::uint64_t old_pos) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PATCH_ADD_OLD_BYTES_H
