/*
 * Divides the message by the polynomial, one register shift per input bit, with no lookup table.
 */
#include "reference/bitwise_crc.h"

namespace packdiff::reference {

std::uint32_t bz2_bitwise_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const std::uint32_t in = (std::uint32_t{data[i]} >> bit) & 1u;
      // Taken before the shift, which discards this bit.
      const std::uint32_t top = crc >> 31;
      crc <<= 1;
      if ((top ^ in) != 0) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

}  // namespace packdiff::reference
