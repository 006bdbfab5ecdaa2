// The CRC-32 of bzip2 blocks one bit at a time, straight from its
// definition, which the many-bytes-a-step register is checked against.
#ifndef PACKDIFF_REFERENCE_BITWISE_CRC_H
#define PACKDIFF_REFERENCE_BITWISE_CRC_H

#include <cstddef>
#include <cstdint>

namespace packdiff::reference {

// The register after data[0 .. size-1] fed to crc, most significant bit
// first, polynomial 0x04C11DB7; no inversion (the caller starts with all
// ones and inverts at the end, as a block does).
std::uint32_t bz2_bitwise_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_BITWISE_CRC_H
