// A bzip2 decoder of our own for the command-line tool: each block it
// accepts decodes to exactly the bytes libbz2 gives for it, and everything
// it is not sure of it refuses, so that the caller can ask libbz2 instead.
#ifndef PACKDIFF_PARALLEL_BZ2_BLOCK_DECODER_H
#define PACKDIFF_PARALLEL_BZ2_BLOCK_DECODER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "parallel/threads/pod_buffer.h"

namespace packdiff {

// The most table choices a block may hold (as many as 900,000 symbols need).
inline constexpr unsigned kBz2MaxSelectors = 18002;

// Decodes one block at a time, keeping its work space (7 bytes per byte of
// the largest block seen, 9 where a block's rows are not one cycle) from
// block to block.  One decoder serves
// one thread; decoders on different threads share nothing.
class bz2_block_decoder {
 public:
  bz2_block_decoder() noexcept = default;
  bz2_block_decoder(const bz2_block_decoder&) = delete;
  bz2_block_decoder& operator=(const bz2_block_decoder&) = delete;

  // Decodes the block whose 48-bit magic starts at bit offset bit of
  // data[0 .. size-1], in a stream whose header digit is level ('1' .. '9'
  // as the number 1 .. 9), and appends its bytes to out.
  //
  // True when the block decodes as libbz2 decodes it, its bytes' CRC equals
  // the one it stores and nothing about it is out of the ordinary: then
  // end_bit() is where the block ends and stored_crc() its CRC.  False
  // (a refusal, out's new bytes unspecified) where libbz2 would fail and also
  // wherever the block is of a shape libbz2's coder never writes: a
  // randomised block, code lengths that make no prefix code, a run left
  // open at the block's end, more than kBz2MaxSelectors table choices, or a
  // heap that refuses memory.
  bool decode(const std::uint8_t* data, std::size_t size, std::uint64_t bit, unsigned level,
              byte_buffer* out) noexcept;

  std::uint64_t end_bit() const noexcept { return end_bit_; }
  std::uint32_t stored_crc() const noexcept { return stored_crc_; }

  // decode() in two steps, for a caller that wants the bytes in place:
  // prepare() does all but the expansion of the runs and tells its size,
  // expanded_size() (false: a refusal); expand_into() then writes that many
  // bytes to to and checks the CRC (false: a refusal, the bytes written
  // unspecified).  end_bit() and stored_crc() hold after prepare().
  bool prepare(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
               unsigned level) noexcept;
  std::size_t expanded_size() const noexcept { return expanded_size_; }
  bool expand_into(std::uint8_t* to) noexcept;

  // The expansion in pieces, for a caller with a bounded buffer: after
  // prepare(), each expand_some() writes the next at most room bytes of the
  // block to to and returns how many; expanded_left() tells how many are
  // still to come.  Once it is 0, expansion_checks() tells whether the CRC
  // of all the bytes equals the stored one.  The bytes a prepared block
  // gives are libbz2's whatever its CRC: libbz2 compares the CRC only once
  // the whole block has been delivered.
  std::size_t expand_some(std::uint8_t* to, std::size_t room) noexcept;
  std::size_t expanded_left() const noexcept { return expanded_size_ - expanded_; }
  bool expansion_checks() const noexcept {
    return expanded_left() == 0 &&
           (crc_checked_ || (whole_ == nullptr && ~piece_crc_ == stored_crc_));
  }
  // After prepare(): whether the CRC of the block's bytes equals the stored
  // one, taken without writing them out, so that a thread other than the
  // one that expands the block can take it; expand_some() then skips it.
  bool check_crc() noexcept;
  // After prepare(), for the same thread as check_crc(): the whole block
  // expanded into the decoder's own work space where it fits there (in the
  // space the inverse transform's segments used), and its CRC checked;
  // expand_some() then only copies.  False (nothing done) where it does not
  // fit; otherwise true, and crc_matches() tells the CRC's verdict.
  bool expand_whole() noexcept;
  bool crc_matches() const noexcept { return crc_checked_; }
  bool is_whole() const noexcept { return whole_ != nullptr; }
  // After expand_whole(): the next 8 bytes to to, as expand_some(to, 8)
  // gives them, where more than 8 are left (so that the block does not end
  // in them); false, nothing taken, otherwise.  Inline, for a reader's
  // commonest request.
  bool take_eight(void* to) noexcept {
    if (whole_ == nullptr || expanded_size_ - expanded_ <= 8) return false;
    std::memcpy(to, whole_ + expanded_, 8);
    expanded_ += 8;
    return true;
  }

 private:
  bool read_block(const std::uint8_t* data, std::size_t size, std::uint64_t bit,
                  unsigned level) noexcept;
  bool invert_transform() noexcept;
  bool walk_segments() noexcept;
  bool walk_two_ways() noexcept;
  bool measure_runs() noexcept;

  // The inverse transform's walks: kWalks at a time over segments of
  // about kSegmentLength rows (at most kMaxSegments), in blocks of
  // kSegmentedBlock bytes and more.
  static constexpr unsigned kWalks = 16;
  static constexpr std::size_t kSegmentLength = 2048;
  static constexpr std::size_t kMaxSegments = 1024;
  static constexpr std::size_t kSegmentedBlock = std::size_t{64} << 10;
  struct segment {
    std::uint32_t row;     // where it starts
    std::uint32_t at;      // where its bytes are in walked_
    std::uint32_t length;  // of them
    std::uint32_t next;    // the marked row it ended at
  };

  byte_buffer block_;  // the move-to-front output, then the block itself
  pod_buffer<std::uint32_t> forward_;
  pod_buffer<std::uint32_t> backward_;  // only where the segments fail
  byte_buffer walked_;
  pod_buffer<segment> segments_;
  std::size_t block_size_ = 0;
  std::size_t expanded_size_ = 0;
  std::uint32_t origin_ = 0;
  std::uint32_t count_[256] = {};
  std::uint64_t end_bit_ = 0;
  std::uint32_t stored_crc_ = 0;

  // Where expand_some() stands: the next byte of block_ to look at, the
  // literal bytes and the run not yet written, the bytes written and their
  // CRC so far.
  std::size_t scan_ = 0;
  std::size_t literal_at_ = 0;
  std::size_t literal_left_ = 0;
  std::size_t run_left_ = 0;
  std::uint8_t run_byte_ = 0;
  std::size_t expanded_ = 0;
  std::uint32_t piece_crc_ = 0xFFFFFFFFu;
  bool crc_checked_ = false;
  const std::uint8_t* whole_ = nullptr;  // the expanded block, after expand_whole()
};

// Decodes the first stream in data[0 .. size-1] (header, blocks, end magic
// and combined CRC; bytes after it are never looked at, as libbz2's reader
// never looks at them) and appends its bytes to out.  True only when every
// block was accepted and the combined CRC checks: the bytes are then
// libbz2's.  False is a refusal, not a verdict: libbz2 decides.  A stream
// that holds more than most bytes is refused once a block takes out past
// that many.
bool decode_bz2_stream(const std::uint8_t* data, std::size_t size, byte_buffer* out,
                       std::size_t most = SIZE_MAX) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_BLOCK_DECODER_H
