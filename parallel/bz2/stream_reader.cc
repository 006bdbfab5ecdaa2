// Streaming bzip2 decompression that is exact by construction: each block is
// parsed where the one before ended, as libbz2's reader goes, by the block
// decoder, which accepts a block only where libbz2 decodes it to the same
// bytes.  The bytes are expanded straight into the reader's buffer, piece by
// piece, and a block's CRC is checked once its last byte is delivered, when
// libbz2 checks it too.
#include "parallel/bz2/stream_reader.h"

#include <cstring>

#include "parallel/bz2/bit_writer.h"

namespace packdiff {

bool bz2_stream_reader::doubt() noexcept {
  doubt_ = true;
  return false;
}

// Makes the window hold the stream from the byte of bit on, kAhead bytes of
// it or up to the stream's end: the bytes before it are dropped, those ahead
// read from in.
bool bz2_stream_reader::fill(std::uint64_t bit) noexcept {
  const std::uint64_t byte = bit / 8;
  if (byte < base_) return doubt();
  const auto skip = static_cast<std::size_t>(byte - base_);
  if (skip > window_.size()) return doubt();
  if (window_.size() - skip >= kAhead || at_end_) return true;
  if (skip > 0) {
    std::memmove(window_.data(), window_.data() + skip, window_.size() - skip);
    window_.resize(window_.size() - skip);
    base_ = byte;
  }
  const std::size_t have = window_.size();
  if (!window_.resize(kWindow)) return doubt();
  const std::size_t got = std::fread(window_.data() + have, 1, kWindow - have, in_);
  window_.resize(have + got);
  if (got < kWindow - have) {
    if (std::ferror(in_)) return doubt();
    at_end_ = true;
  }
  return true;
}

bool bz2_stream_reader::start_block() noexcept {
  if (!started_) {
    started_ = true;
    if (!fill(0) || window_.size() < 4 || window_[0] != 'B' || window_[1] != 'Z' ||
        window_[2] != 'h' || window_[3] != kBz2BlockDigit) {
      return doubt();
    }
    next_bit_ = kBz2HeaderBits;
  }
  if (!fill(next_bit_)) return false;
  const std::uint64_t bit = next_bit_ - base_ * 8;
  if (!decoder_.prepare(window_.data(), window_.size(), bit, kBz2BlockDigit - '0') ||
      decoder_.expanded_size() == 0) {
    return doubt();  // also the end magic: a read past the stream's end
  }
  next_bit_ = base_ * 8 + decoder_.end_bit();
  holding_ = true;
  return true;
}

bool bz2_stream_reader::read(void* buffer, std::size_t size) noexcept {
  if (doubt_) return false;
  auto* to = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    if (!holding_ && !start_block()) return false;
    const std::size_t put = decoder_.expand_some(to, size);
    to += put;
    size -= put;
    if (decoder_.expanded_left() == 0) {
      if (!decoder_.expansion_checks()) return doubt();
      combined_crc_ = combine_bz2_crc(combined_crc_, decoder_.stored_crc());
      holding_ = false;
    }
  }
  return true;
}

bool bz2_stream_reader::stop_is_clean() noexcept {
  if (doubt_) return false;
  // Nothing read: libbz2 read nothing either.  Inside a block: libbz2
  // stopped with the output full, before the block's end.
  if (!started_ || holding_) return true;
  if (!fill(next_bit_)) return false;
  const std::uint64_t bit = next_bit_ - base_ * 8;
  const std::uint64_t bits = std::uint64_t{window_.size()} * 8;
  if (bits < bit || bits - bit < kBz2MagicBits + kBz2CrcBits ||
      read_bz2_bits(window_.data(), window_.size(), bit, kBz2MagicBits) != kBz2EndMagic ||
      read_bz2_bits(window_.data(), window_.size(), bit + kBz2MagicBits, kBz2CrcBits) !=
          combined_crc_) {
    return doubt();
  }
  return true;
}

}  // namespace packdiff
