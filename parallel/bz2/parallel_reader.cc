// Parallel bzip2 decompression that is exact by construction.
//
// Method: find_bz2_magics lists every bit offset (from bit 32 on) where the
// block magic or the end magic occurs.  The bits from one hit to the next
// are a piece.  A worker decodes a piece with the block decoder
// (bz2_block_decode.h), which accepts a block only where libbz2 decodes it
// to the same bytes and its CRC checks; the piece is accepted only when the
// block so parsed from the piece's start ends exactly at the piece's end.
//
// Why the accepted pieces are the serial decoder's blocks: block parsing is
// deterministic and self-delimiting, so a block parsed from a block start
// ends where the serial decoder's does, and there it reads the next magic.
// The first piece starts at bit 32, where the serial decoder's first block
// does; each accepted piece ends where the next hit starts, which is
// therefore where the serial decoder reads its next magic.  By induction
// the chain of accepted pieces from bit 32 up to the first end magic is the
// serial decoder's parse of the whole stream; the reader folds the block
// CRCs and compares the combined CRC stored after the end magic.  Anything
// else (another header, a piece that fails or ends elsewhere, a magic hit
// inside a block, a missing end, the consumer asking past the end) is
// doubt, and the caller reruns serially: the reader never claims a result
// the serial reader does not give.
//
// With one thread there is nothing to share out, and no scan: each block is
// decoded where the one before ended, as the serial decoder goes.
//
// Cost: the block decoder's work spread over the workers, one scan of the
// input, and one copy of each decoded byte.  Memory: the hits, a decoder's
// work space per worker and at most threads + 2 pieces' decoded bytes.
#include "parallel/bz2/parallel_reader.h"

#include <cstring>
#include <new>

#include "parallel/bz2/bit_writer.h"

namespace packdiff {
namespace {

enum class slot_state : std::uint8_t { idle, done };

}  // namespace

struct bz2_parallel_reader::piece_slot {
  byte_buffer out;
  std::size_t piece = 0;
  std::uint32_t crc = 0;
  slot_state state = slot_state::idle;
  bool ok = false;
};

bz2_parallel_reader::bz2_parallel_reader(const std::uint8_t* stream, std::size_t size,
                                         unsigned threads, unsigned level) noexcept
    : stream_(stream), size_(size), level_(level) {
  if (threads > thread_group::kMaxThreads) threads = thread_group::kMaxThreads;
  if (size < 4 || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' || level < 1 ||
      level > 9 || stream[3] != static_cast<std::uint8_t>('0' + level)) {
    doubt();
    return;
  }
  if (threads <= 1) {
    sequential_ = true;
    pieces_ = SIZE_MAX;
    next_bit_ = kBz2HeaderBits;
    note_end(kBz2HeaderBits, 0);
    slots_.reset(new (std::nothrow) piece_slot[1]);
    if (!slots_) doubt();
    window_ = 1;
    return;
  }
  if (!find_bz2_magics(stream, size, kBz2HeaderBits, threads, &hits_) || hits_.empty() ||
      bz2_hit_bit(hits_[0]) != kBz2HeaderBits) {
    doubt();
    return;
  }
  while (pieces_ < hits_.size() && !bz2_hit_is_end(hits_[pieces_])) ++pieces_;
  if (pieces_ == hits_.size()) {
    doubt();
    return;
  }
  end_bit_ = bz2_hit_bit(hits_[pieces_]);
  if (end_bit_ + kBz2MagicBits + kBz2CrcBits > std::uint64_t{size} * 8) {
    doubt();
    return;
  }
  // No more workers than blocks: a body of one block is decoded here.
  if (threads > pieces_) threads = static_cast<unsigned>(pieces_);
  const std::size_t wanted = threads >= 2 ? std::size_t{threads} + 2 : 1;
  slots_.reset(new (std::nothrow) piece_slot[wanted]);
  if (!slots_ && wanted > 1) slots_.reset(new (std::nothrow) piece_slot[1]);
  if (!slots_) {
    doubt();
    return;
  }
  window_ = 1;
  if (wanted > 1) {
    // The workers wait for the lock until the window fits their number.
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned started = workers_.start(threads, work, this);
    if (started > 0) window_ = std::size_t{started} + 2;
  }
}

bz2_parallel_reader::~bz2_parallel_reader() { stop_workers(); }

void bz2_parallel_reader::stop_workers() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
}

bool bz2_parallel_reader::doubt() noexcept {
  doubt_ = true;
  return false;
}

void bz2_parallel_reader::work(void* self) noexcept {
  static_cast<bz2_parallel_reader*>(self)->work_loop();
}

void bz2_parallel_reader::note_end(std::uint64_t bit, std::size_t blocks) noexcept {
  if (std::uint64_t{size_} * 8 - bit >= kBz2MagicBits + kBz2CrcBits &&
      read_bz2_bits(stream_, size_, bit, kBz2MagicBits) == kBz2EndMagic) {
    pieces_ = blocks;
    end_bit_ = bit;
  }
}

void bz2_parallel_reader::work_loop() noexcept {
  bz2_block_decoder decoder;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || (next_claim_ < pieces_ && next_claim_ < released_ + window_);
    });
    if (stopping_) return;
    const std::size_t piece = next_claim_++;
    piece_slot& slot = slots_[static_cast<std::size_t>(piece % window_)];
    lock.unlock();
    const bool ok = decode_piece(piece, &slot, &decoder);
    lock.lock();
    slot.piece = piece;
    slot.ok = ok;
    slot.state = slot_state::done;
    work_done_.notify_all();
  }
}

bool bz2_parallel_reader::decode_piece(std::size_t piece, piece_slot* slot,
                                       bz2_block_decoder* decoder) const noexcept {
  const std::uint64_t begin = bz2_hit_bit(hits_[piece]);
  const std::uint64_t end = bz2_hit_bit(hits_[piece + 1]);
  slot->out.clear();
  if (!decoder->decode(stream_, size_, begin, level_, &slot->out) || decoder->end_bit() != end) {
    return false;
  }
  slot->crc = decoder->stored_crc();
  return !slot->out.empty();
}

// The next block on the caller's thread: expanded straight into to when it
// fits in room bytes (*placed is then its size), else into the slot, which
// is then held (*placed 0).
bool bz2_parallel_reader::take_next(std::uint8_t* to, std::size_t room,
                                    std::size_t* placed) noexcept {
  *placed = 0;
  if (!own_decoder_.prepare(stream_, size_, next_bit_, level_)) return doubt();
  const std::size_t n = own_decoder_.expanded_size();
  piece_slot* const slot = &slots_[0];
  if (to != nullptr && n <= room) {
    if (!own_decoder_.expand_into(to)) return doubt();
    *placed = n;
  } else if (!slot->out.resize(n) || !own_decoder_.expand_into(slot->out.data())) {
    return doubt();
  }
  combined_crc_ = combine_bz2_crc(combined_crc_, own_decoder_.stored_crc());
  next_bit_ = own_decoder_.end_bit();
  note_end(next_bit_, current_ + 1);
  if (*placed > 0) {
    ++current_;
    released_ = current_;  // no worker reads it
  } else {
    held_ = slot;
    offset_ = 0;
  }
  return true;
}

bool bz2_parallel_reader::take_piece() noexcept {
  if (current_ >= pieces_) return doubt();  // asked past the end
  if (sequential_) {
    std::size_t placed = 0;
    return take_next(nullptr, 0, &placed);
  }
  piece_slot* slot = &slots_[static_cast<std::size_t>(current_ % window_)];
  if (workers_.size() == 0) {
    slot->ok = decode_piece(current_, slot, &own_decoder_);
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    work_done_.wait(
        lock, [this, slot] { return slot->state == slot_state::done && slot->piece == current_; });
  }
  if (!slot->ok) return doubt();
  combined_crc_ = combine_bz2_crc(combined_crc_, slot->crc);
  held_ = slot;
  offset_ = 0;
  return true;
}

void bz2_parallel_reader::release_piece() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_->state = slot_state::idle;
    ++current_;
    released_ = current_;
  }
  held_ = nullptr;
  work_ready_.notify_all();
}

bool bz2_parallel_reader::read(void* buffer, std::size_t size) noexcept {
  if (doubt_ || finished_) return doubt();
  auto* to = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    if (held_ == nullptr && sequential_) {
      // A block that the read covers whole goes straight to the reader's
      // buffer, with no copy.
      if (current_ >= pieces_) return doubt();
      std::size_t placed = 0;
      if (!take_next(to, size, &placed)) return false;
      to += placed;
      size -= placed;
      continue;
    }
    if (held_ == nullptr && !take_piece()) return false;
    const std::size_t left = held_->out.size() - offset_;
    const std::size_t step = size < left ? size : left;
    std::memcpy(to, held_->out.data() + offset_, step);
    to += step;
    size -= step;
    offset_ += step;
    if (offset_ == held_->out.size()) release_piece();
  }
  return true;
}

bool bz2_parallel_reader::finish() noexcept {
  if (finished_) return false;
  finished_ = true;
  while (!doubt_ && current_ < pieces_) {
    if (held_ == nullptr && !take_piece()) break;
    release_piece();
  }
  stop_workers();
  if (doubt_ || pieces_ == SIZE_MAX) return doubt();
  const auto stored = static_cast<std::uint32_t>(
      read_bz2_bits(stream_, size_, end_bit_ + kBz2MagicBits, kBz2CrcBits));
  if (stored != combined_crc_) return doubt();
  return true;
}

}  // namespace packdiff
