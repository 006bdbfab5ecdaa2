// Streaming bzip2 decompression that is exact by construction: each block is
// parsed where the one before ended, as libbz2's reader goes, by the block
// decoder, which accepts a block only where libbz2 decodes it to the same
// bytes.  The bytes are expanded straight into the reader's buffer, piece by
// piece, and a block's CRC is checked once its last byte is delivered, when
// libbz2 checks it too.
//
// With workers: from the block start where the reads stand, the magic hits
// that follow cut the window into pieces, and the lanes prepare them in
// turn, each taking the next piece once the caller has delivered its last
// one; a piece counts only when the block so parsed from its start ends
// exactly where the next piece starts, so by induction (as in the parallel
// reader) the chain of counted pieces is the serial parse.  The window stays
// unchanged while pieces are out: when its hits run out, the pieces given
// are delivered, and the window moves on and is refilled.  The first piece
// that does not count stops the lanes, and that block is parsed on the
// caller's thread.
#include "parallel/bz2/stream_reader.h"

#include <cstring>
#include <new>

#include "parallel/bz2/bit_writer.h"

namespace packdiff {

struct bz2_stream_reader::lane {
  bz2_block_decoder decoder;
  std::uint64_t bit = 0;  // the piece, in bits of the window
  std::uint64_t end = 0;
  bool given = false;  // a piece waits for the worker
  bool done = false;   // the worker is through with it
  bool ok = false;
};

bz2_stream_reader::bz2_stream_reader(std::FILE* in, unsigned threads,
                                     std::size_t small_block) noexcept
    : in_(in), small_block_bits_(std::uint64_t{small_block} * 8) {
  const unsigned count = lanes(threads);
  if (count >= 2) lanes_.reset(new (std::nothrow) lane[count]);
  if (lanes_) planned_lanes_ = count;
  window_size_ = kAhead + planned_lanes_ * kLaneBytes + (std::size_t{1} << 20);
}

// The workers, started when the first batch is: a body of one block, or of
// small ones only, never pays for threads.  False (and no lanes from then
// on) where fewer than two start.
bool bz2_stream_reader::start_workers() noexcept {
  if (lane_count_ > 0) return true;
  if (planned_lanes_ == 0) return false;
  unsigned started = 0;
  {
    // The workers wait for the lock until the count is known.
    std::lock_guard<std::mutex> lock(mutex_);
    started = workers_.start(planned_lanes_, work, this);
    lane_count_ = started;
  }
  if (started < 2) {
    stop_workers();
    lane_count_ = 0;
    planned_lanes_ = 0;
    return false;
  }
  return true;
}

bz2_stream_reader::~bz2_stream_reader() { stop_workers(); }

void bz2_stream_reader::stop_workers() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
}

void bz2_stream_reader::work(void* self) noexcept {
  static_cast<bz2_stream_reader*>(self)->work_loop();
}

// Lane k is the k-th worker to take the lock; it prepares each piece given
// to it, reading the window, which the caller leaves alone meanwhile.
void bz2_stream_reader::work_loop() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned k = joined_++;
  if (k >= lane_count_) return;
  lane& mine = lanes_[k];
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || mine.given; });
    if (stopping_) return;
    mine.given = false;
    lock.unlock();
    const bool ok =
        mine.decoder.prepare(window_.data(), window_.size(), mine.bit, kBz2BlockDigit - '0') &&
        mine.decoder.expanded_size() > 0 && mine.decoder.end_bit() == mine.end &&
        (mine.decoder.expand_whole() ? mine.decoder.crc_matches() : mine.decoder.check_crc());
    lock.lock();
    mine.ok = ok;
    mine.done = true;
    work_done_.notify_all();
  }
}

bool bz2_stream_reader::doubt() noexcept {
  doubt_ = true;
  return false;
}

// Makes the window hold the stream from the byte of bit on, kAhead bytes of
// it or up to the stream's end: once fewer lie ahead, the bytes before bit
// are dropped and the window filled up from in, so that the lanes find
// several blocks in it and the bytes are moved about once.  Never while
// pieces are out.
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
  if (!window_.resize(window_size_)) return doubt();
  const std::size_t got = std::fread(window_.data() + have, 1, window_size_ - have, in_);
  window_.resize(have + got);
  if (got < window_size_ - have) {
    if (std::ferror(in_)) return doubt();
    at_end_ = true;
  }
  return true;
}

// Where the scan for magics goes on: past what was scanned, and never
// before the block where the reads stand.
std::uint64_t bz2_stream_reader::scan_from() const noexcept {
  std::uint64_t from = scanned_to_ > next_bit_ ? scanned_to_ : next_bit_;
  return from < base_ * 8 ? base_ * 8 : from;
}

bool bz2_stream_reader::scanned_all() const noexcept {
  return (base_ + window_.size()) * 8 < scan_from() + kBz2MagicBits;
}

// The hits of the next kScanStep bytes of the window, appended: the lanes
// start on the first blocks while the rest of the window is still to be
// scanned.  False when memory ran out.
bool bz2_stream_reader::scan_more() noexcept {
  if (scanned_all()) return true;
  const std::uint64_t from = scan_from() - base_ * 8;
  const auto first = static_cast<std::size_t>(from / 8);
  const std::size_t end = window_.size() - first > kScanStep ? first + kScanStep : window_.size();
  bz2_magic_hits found;
  const std::uint64_t offset = (base_ + first) * 8;
  bool ok = find_bz2_magics(window_.data() + first, end - first, from - std::uint64_t{first} * 8, 1,
                            &found);
  for (std::size_t i = 0; ok && i < found.size(); ++i)
    ok = hits_.push_back(found[i] + (offset << 1));
  if (!ok) {
    // No more scanning of this window: the hits may lack some, which only
    // makes a lane's piece fail its end check.
    scanned_to_ = (base_ + window_.size()) * 8;
    return false;
  }
  scanned_to_ = (base_ + end) * 8 - kBz2MagicBits + 1;
  return true;
}

// The hits from next_bit_ on: those before it are dropped, and the window
// scanned on until at least `wanted` lie ahead or it is all scanned.  Never
// while pieces are out.  False when memory ran out.
bool bz2_stream_reader::find_hits(std::size_t wanted) noexcept {
  while (hit_next_ < hits_.size() && bz2_hit_bit(hits_[hit_next_]) < next_bit_) ++hit_next_;
  if (hit_next_ > 0 && hit_next_ * 2 >= hits_.size()) {
    const std::size_t left = hits_.size() - hit_next_;
    std::memmove(hits_.data(), hits_.data() + hit_next_, left * sizeof(std::uint64_t));
    hits_.resize(left);
    hit_next_ = 0;
  }
  while (hits_.size() - hit_next_ < wanted && !scanned_all()) {
    if (!scan_more()) return false;
  }
  return true;
}

// Gives free lanes the next pieces, in order (piece i to lane i % lanes),
// while each is long enough and ends at a further hit of the window.
void bz2_stream_reader::top_up() noexcept {
  const std::uint64_t base_bit = base_ * 8;
  for (;;) {
    unsigned given = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (issued_ - taken_ < lane_count_ && issue_hit_ + 1 < hits_.size() &&
             !bz2_hit_is_end(hits_[issue_hit_])) {
        const std::uint64_t begin = bz2_hit_bit(hits_[issue_hit_]);
        const std::uint64_t end = bz2_hit_bit(hits_[issue_hit_ + 1]);
        if (end - begin < small_block_bits_) break;
        lane& l = lanes_[static_cast<std::size_t>(issued_ % lane_count_)];
        l.bit = begin - base_bit;
        l.end = end - base_bit;
        l.done = false;
        l.ok = false;
        l.given = true;
        ++issued_;
        ++issue_hit_;
        ++given;
      }
    }
    if (given > 0) work_ready_.notify_all();
    // A lane is still free for want of hits: more of the window is scanned
    // (outside the lock, the lanes working meanwhile).  Not past the end
    // magic or a small piece, where the lanes stop anyway.
    if (issued_ - taken_ >= lane_count_ || issue_hit_ + 1 < hits_.size() || scanned_all() ||
        (issue_hit_ < hits_.size() && bz2_hit_is_end(hits_[issue_hit_])) || !scan_more()) {
      return;
    }
  }
}

// Starts the lanes on the pieces from next_bit_ on; false when fewer than
// two are worth a hand-over.
bool bz2_stream_reader::start_batch() noexcept {
  if (!find_hits(3)) return false;
  if (hit_next_ >= hits_.size() || bz2_hit_bit(hits_[hit_next_]) != next_bit_) return false;
  issue_hit_ = hit_next_;
  issued_ = taken_ = 0;
  // Two pieces at least, or none.
  if (issue_hit_ + 2 >= hits_.size() || bz2_hit_is_end(hits_[issue_hit_ + 1]) ||
      bz2_hit_bit(hits_[issue_hit_ + 1]) - next_bit_ < small_block_bits_ ||
      bz2_hit_bit(hits_[issue_hit_ + 2]) - bz2_hit_bit(hits_[issue_hit_ + 1]) < small_block_bits_ ||
      !start_workers()) {
    return false;
  }
  top_up();
  return issued_ > 0;
}

// Waits until every lane given a piece is through, so that the window may
// change again.
void bz2_stream_reader::end_batch() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [&] {
    for (std::uint64_t i = taken_; i < issued_; ++i) {
      if (!lanes_[static_cast<std::size_t>(i % lane_count_)].done) return false;
    }
    return true;
  });
  issued_ = taken_ = 0;
}

// The next piece, once its lane is through with it.
bool bz2_stream_reader::take_lane() noexcept {
  lane& l = lanes_[static_cast<std::size_t>(taken_ % lane_count_)];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    work_done_.wait(lock, [&] { return l.done; });
  }
  if (!l.ok) {
    end_batch();
    return false;
  }
  ++taken_;
  current_ = &l.decoder;
  next_bit_ = base_ * 8 + l.decoder.end_bit();
  holding_ = true;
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
  if (issued_ > taken_) {
    top_up();  // the lane of the block just delivered is free again
    if (take_lane()) return true;
  }
  if (!fill(next_bit_)) return false;
  if (planned_lanes_ > 0 && next_bit_ >= serial_until_) {
    if (start_batch() && take_lane()) return true;
    // Small blocks (or a piece that failed): the next stretch of the stream
    // is read here without looking for magics, which would cost more than
    // decoding them.
    serial_until_ = next_bit_ + std::uint64_t{kSerialStretch} * 8;
  }
  // On this thread: the first lane's decoder is free once no batch is out.
  bz2_block_decoder* const decoder = lanes_ ? &lanes_[0].decoder : &decoder_;
  const std::uint64_t bit = next_bit_ - base_ * 8;
  if (!decoder->prepare(window_.data(), window_.size(), bit, kBz2BlockDigit - '0') ||
      decoder->expanded_size() == 0) {
    return doubt();  // also the end magic: a read past the stream's end
  }
  current_ = decoder;
  next_bit_ = base_ * 8 + decoder->end_bit();
  holding_ = true;
  return true;
}

// The held block is delivered: its CRC, told when its last byte was
// expanded, counts now, when libbz2 would check it.
bool bz2_stream_reader::end_block(bool checks) noexcept {
  if (!checks) return doubt();
  combined_crc_ = combine_bz2_crc(combined_crc_, current_->stored_crc());
  holding_ = false;
  return true;
}

// Small reads (the records' fields, short sections) are served from a
// stage that the block is expanded into a stretch at a time, so that the
// block's walk is not taken up again for every few bytes; large ones get
// the bytes straight from the block.  The stage holds bytes of the held
// block only.
bool bz2_stream_reader::read_any(void* buffer, std::size_t size) noexcept {
  if (doubt_) return false;
  auto* to = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    if (staged_at_ < staged_end_) {
      const std::size_t left = staged_end_ - staged_at_;
      const std::size_t step = size < left ? size : left;
      std::memcpy(to, stage_.data() + staged_at_, step);
      staged_at_ += step;
      to += step;
      size -= step;
      if (staged_at_ == staged_end_ && staged_last_) {
        staged_last_ = false;
        if (!end_block(staged_checks_)) return false;
      }
      continue;
    }
    if (!holding_ && !start_block()) return false;
    if (size >= kStage || current_->is_whole() ||
        (stage_.size() < kStage && !stage_.resize(kStage))) {
      const std::size_t put = current_->expand_some(to, size);
      to += put;
      size -= put;
      if (current_->expanded_left() == 0 && !end_block(current_->expansion_checks())) return false;
      continue;
    }
    staged_at_ = 0;
    staged_end_ = current_->expand_some(stage_.data(), kStage);
    if (current_->expanded_left() == 0) {
      staged_last_ = true;
      staged_checks_ = current_->expansion_checks();
    }
  }
  return true;
}

bool bz2_stream_reader::stop_is_clean() noexcept {
  if (doubt_) return false;
  // Nothing read: libbz2 read nothing either.  Inside a block: libbz2
  // stopped with the output full, before the block's end.
  if (!started_ || holding_) return true;
  if (issued_ > taken_) end_batch();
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
