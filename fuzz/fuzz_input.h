// Splitting a fuzzer's input into the pieces a target needs.
#ifndef PACKDIFF_FUZZ_FUZZ_INPUT_H
#define PACKDIFF_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace packdiff::fuzzing {

// Takes bytes off the front of the input; reading past the end gives zeros
// and empty pieces, never an error.
class input_reader {
 public:
  input_reader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  // An unsigned little-endian value of n bytes (n <= 8).
  std::uint64_t number(std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{take_byte()} << (8 * i);
    return v;
  }
  // The next count bytes, or all that is left.
  std::vector<std::uint8_t> bytes(std::size_t count) {
    const std::size_t n = count < size_ - at_ ? count : size_ - at_;
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::vector<std::uint8_t> rest() { return bytes(size_ - at_); }

 private:
  std::uint8_t take_byte() noexcept { return at_ < size_ ? data_[at_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace packdiff::fuzzing

#endif  // PACKDIFF_FUZZ_FUZZ_INPUT_H
