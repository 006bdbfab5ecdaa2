// A bzip2 decompressor that reads its stream as the bytes are asked for,
// within a bounded window, and either proves that it delivered what libbz2's
// serial reader delivers or says it is in doubt.
#ifndef PACKDIFF_PARALLEL_BZ2_STREAM_READER_H
#define PACKDIFF_PARALLEL_BZ2_STREAM_READER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "parallel/bz2/block_decoder.h"
#include "parallel/bz2/block_scan.h"
#include "parallel/threads/pod_buffer.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {

// Reads the decompressed bytes of the bzip2 stream (block size 9, as the
// patch body holds it) that starts at the position of in, in order.  The
// compressed bytes pass through a window of bounded size (kAhead past the
// block being decoded, and kLaneBytes more per lane): no more than that is
// ever read from in past the block the reads have reached, so a stream
// followed by any amount of other bytes, or by an endless pipe, costs no
// more than the window.
//
// Result: when every read() returned true and stop_is_clean() returns true,
// the bytes delivered are exactly those that BZ2_bzRead calls of the same
// sizes deliver on the same stream, and each of those calls succeeds.  Any
// false means doubt, not failure: the caller must then redo the whole job
// with the serial reader, which decides.  Doubt is sticky.  Nothing is
// decoded past the block the last read() ended in but, with workers, the
// blocks of the lanes' batch.
//
// Threads: with threads <= 1 (or where no thread starts) each block is
// decoded on the caller's thread where the one before ended, and memory is
// the window, a stage of kStage bytes and one block decoder's work space,
// whatever the size of the stream or of its blocks' expansion.  With more,
// lanes(threads) workers (started once the stream first shows two blocks
// worth a hand-over), each with a decoder of its own kept from block to
// block, prepare the next blocks of the window at once, found by their magic
// (the window scanned kScanStep bytes at a time as lanes come free); a block
// whose expansion fits in its decoder's work space is expanded there by the
// lane, any other the caller expands in pieces, so no block is held expanded
// beyond that space.  The caller delivers them in order.  A lane that fails (a
// magic inside a block, a block it refuses) sends the reading back to the
// caller's thread at that block; blocks shorter than kSmallBlock are read
// there too, since a hand-over costs more than they do (small_block lowers
// that bound, for tests and fuzzing, whose streams are small).  The window
// then grows by kLaneBytes per lane.  The destructor stops and joins the
// workers.
class bz2_stream_reader {
 public:
  static constexpr std::size_t kAhead = std::size_t{2} << 20;
  static constexpr std::size_t kLaneBytes = std::size_t{2} << 20;
  static constexpr std::size_t kSmallBlock = std::size_t{32} << 10;
  static constexpr std::size_t kSerialStretch = std::size_t{1} << 20;
  static constexpr std::size_t kStage = std::size_t{32} << 10;
  static constexpr std::size_t kScanStep = std::size_t{512} << 10;

  // How many workers decode for a reader asked for threads: each decoder
  // holds up to 9 bytes per byte of a 900 kB block, so fewer workers than
  // threads keep the memory near 6 MiB a thread.
  static unsigned lanes(unsigned threads) noexcept {
    if (threads <= 1) return 0;
    const unsigned most = (threads * 6 + 8) / 9;
    return threads < most ? threads : most;
  }

  explicit bz2_stream_reader(std::FILE* in, unsigned threads = 1,
                             std::size_t small_block = kSmallBlock) noexcept;
  bz2_stream_reader(const bz2_stream_reader&) = delete;
  bz2_stream_reader& operator=(const bz2_stream_reader&) = delete;
  ~bz2_stream_reader();

  // The next size bytes into buffer (which may be null when size is 0).
  // False (doubt) when the stream does not hold them as verified blocks.
  // Inline for the commonest read, a record's 8-byte field, where the stage
  // or a block expanded whole holds it with bytes to spare (so that no
  // block ends in it).
  bool read(void* buffer, std::size_t size) noexcept {
    if (size == 8 && !doubt_) {
      if (staged_end_ - staged_at_ > 8) {
        std::memcpy(buffer, stage_.data() + staged_at_, 8);
        staged_at_ += 8;
        return true;
      }
      if (staged_at_ == staged_end_ && holding_ && current_->take_eight(buffer)) return true;
    }
    return read_any(buffer, size);
  }

  // Whether libbz2's reader, having delivered the same bytes, would have
  // succeeded in every call: true inside a block (libbz2 checks a block's
  // CRC only once it has delivered all of it), or at a block's end where the
  // end magic follows with the combined CRC of the blocks; false (doubt)
  // elsewhere, since at a block's end libbz2 goes on parsing whatever its
  // input buffer holds.
  bool stop_is_clean() noexcept;

  bool in_doubt() const noexcept { return doubt_; }
  unsigned worker_threads() const noexcept { return workers_.size(); }

 private:
  struct lane;

  bool read_any(void* buffer, std::size_t size) noexcept;
  bool doubt() noexcept;
  bool end_block(bool checks) noexcept;
  bool fill(std::uint64_t bit) noexcept;
  bool start_block() noexcept;
  bool take_lane() noexcept;
  bool start_batch() noexcept;
  bool start_workers() noexcept;
  void top_up() noexcept;
  void end_batch() noexcept;
  void stop_workers() noexcept;
  bool find_hits(std::size_t wanted) noexcept;
  bool scan_more() noexcept;
  std::uint64_t scan_from() const noexcept;
  bool scanned_all() const noexcept;
  static void work(void* self) noexcept;
  void work_loop() noexcept;

  std::FILE* in_;
  // Pieces shorter than this are read on the caller's thread.
  std::uint64_t small_block_bits_;
  std::size_t window_size_;  // the most the window holds
  byte_buffer window_;       // stream bytes from byte base_ on
  std::uint64_t base_ = 0;   // the stream offset of window_[0]
  bool at_end_ = false;      // in has no more bytes
  bool started_ = false;     // the header was read
  bool holding_ = false;     // a block is being delivered
  bool doubt_ = false;
  std::uint64_t next_bit_ = 0;  // where the block after the held one starts
  std::uint32_t combined_crc_ = 0;
  bz2_block_decoder decoder_;             // the caller's, without workers
  bz2_block_decoder* current_ = nullptr;  // the decoder of the held block
  // The next bytes of the held block, from staged_at_ to staged_end_;
  // staged_last_: they end it, and staged_checks_ tells its CRC.
  byte_buffer stage_;
  std::size_t staged_at_ = 0;
  std::size_t staged_end_ = 0;
  bool staged_last_ = false;
  bool staged_checks_ = false;

  // With workers: the lanes, the magic hits (absolute bit offsets, as
  // find_bz2_magics marks them) from hit_next_ on, found up to scanned_to_;
  // the pieces given out (piece i to lane i % lane_count_) and taken back,
  // and the hit where the next piece starts.
  std::unique_ptr<lane[]> lanes_;
  unsigned planned_lanes_ = 0;  // the workers asked for, until they start
  unsigned lane_count_ = 0;     // the workers started
  bz2_magic_hits hits_;
  std::size_t hit_next_ = 0;
  std::uint64_t scanned_to_ = 0;
  std::uint64_t issued_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t issue_hit_ = 0;
  std::uint64_t serial_until_ = 0;  // no lanes before this bit
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  unsigned joined_ = 0;  // workers that took their lane
  bool stopping_ = false;
  thread_group workers_;
};

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_STREAM_READER_H
