// Parallel bzip2 decompression that is exact by construction.
//
// Method: find_bz2_magics lists every bit offset (from bit 32 on) where the
// block magic or the end magic occurs.  The bits from one hit to the next
// are a piece.  A worker decodes a piece by wrapping it as a one-block
// stream: "BZh9", the piece, the end magic, the piece's own block CRC as the
// combined CRC, zero padding; the piece is accepted only when libbz2 decodes
// that stream to its end (which checks the block CRC) and consumes every
// input byte.
//
// Why an accepted piece is exactly a block of the real stream, parsed from
// the piece's start as the serial decoder parses it: block parsing is
// deterministic and self-delimiting, and the wrapped stream agrees with the
// real one up to the piece's end.  If the real block ended at y before the
// piece's end, the decoder reads a magic at y: when all 48 bits lie inside
// the piece they are real bits that are no magic (else y would be a hit);
// otherwise they end in a prefix of the end magic, which only a suffix of at
// most 3 bits of the end magic matches, so a false end could be seen only 45
// or more bits before the piece's end and would leave whole input bytes
// unread.  If the block ran past the piece's end, it would have to end in
// the wrapper and be followed there by an end magic within the 7 padding
// bits, which needs a suffix of 41 or more bits of the end magic to be a
// prefix of a magic: it is not.  So the block ends exactly at the piece's
// end, where the next hit starts.
//
// The chain of accepted pieces from bit 32 up to the first end magic is
// then the serial decoder's parse of the whole stream; the reader folds the
// block CRCs and compares the combined CRC stored after the end magic.
// Anything else (another header, a piece that fails, a missing end, the
// consumer asking past the end) is doubt, and the caller reruns serially:
// the reader never claims a result the serial reader does not give.
//
// Cost: libbz2's decoding work spread over the workers, one scan of the
// input, and one copy of each piece and of each decoded byte.  Memory: the
// hits and at most threads + 2 pieces with their decoded bytes.
#include "parallel/bz2/parallel_reader.h"

#include <bzlib.h>

#include <climits>
#include <cstring>
#include <new>

#include "parallel/bz2/bit_writer.h"

namespace packdiff {
namespace {

enum class slot_state : std::uint8_t { idle, done };

class bz2_decoder {
 public:
  bz2_decoder() noexcept { live_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  bz2_decoder(const bz2_decoder&) = delete;
  bz2_decoder& operator=(const bz2_decoder&) = delete;
  ~bz2_decoder() {
    if (live_) BZ2_bzDecompressEnd(&stream_);
  }
  bool live() const noexcept { return live_; }
  bz_stream* get() noexcept { return &stream_; }

 private:
  bz_stream stream_{};
  bool live_ = false;
};

// Decodes the whole one-block stream in into out; true only when libbz2
// reaches the stream's end having consumed every byte.
bool decode_whole(const std::uint8_t* in, std::size_t in_size, byte_buffer* out) noexcept {
  if (in_size > UINT_MAX) return false;
  bz2_decoder decoder;
  if (!decoder.live()) return false;
  bz_stream* s = decoder.get();
  s->next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s->avail_in = static_cast<unsigned>(in_size);
  std::size_t produced = 0;
  out->clear();
  for (;;) {
    if (produced == out->capacity()) {
      const std::size_t grown = produced < (1u << 20) ? (1u << 20) : produced * 2;
      if (!out->reserve(grown)) return false;
    }
    std::size_t room = out->capacity() - produced;
    if (room > UINT_MAX) room = UINT_MAX;
    s->next_out = reinterpret_cast<char*>(out->data() + produced);
    s->avail_out = static_cast<unsigned>(room);
    const int status = BZ2_bzDecompress(s);
    produced += room - s->avail_out;
    out->resize(produced);
    if (status == BZ_STREAM_END) return s->avail_in == 0;
    if (status != BZ_OK) return false;
    if (s->avail_out != 0) return false;  // input ran out inside the stream
  }
}

}  // namespace

struct bz2_parallel_reader::piece_slot {
  bz2_bit_writer wrapped;
  byte_buffer out;
  std::size_t piece = 0;
  std::uint32_t crc = 0;
  slot_state state = slot_state::idle;
  bool ok = false;
};

bz2_parallel_reader::bz2_parallel_reader(const std::uint8_t* stream, std::size_t size,
                                         unsigned threads) noexcept
    : stream_(stream), size_(size) {
  if (threads > thread_group::kMaxThreads) threads = thread_group::kMaxThreads;
  if (size < 4 || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' ||
      stream[3] != kBz2BlockDigit) {
    doubt();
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

void bz2_parallel_reader::work_loop() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || (next_claim_ < pieces_ && next_claim_ < released_ + window_);
    });
    if (stopping_) return;
    const std::size_t piece = next_claim_++;
    piece_slot& slot = slots_[static_cast<std::size_t>(piece % window_)];
    lock.unlock();
    const bool ok = decode_piece(piece, &slot);
    lock.lock();
    slot.piece = piece;
    slot.ok = ok;
    slot.state = slot_state::done;
    work_done_.notify_all();
  }
}

bool bz2_parallel_reader::decode_piece(std::size_t piece, piece_slot* slot) const noexcept {
  const std::uint64_t begin = bz2_hit_bit(hits_[piece]);
  const std::uint64_t end = bz2_hit_bit(hits_[piece + 1]);
  if (end - begin < kBz2MagicBits + kBz2CrcBits) return false;
  slot->crc =
      static_cast<std::uint32_t>(read_bz2_bits(stream_, size_, begin + kBz2MagicBits, kBz2CrcBits));
  bz2_bit_writer& w = slot->wrapped;
  w.clear();
  const bool wrapped = w.put('B', 8) && w.put('Z', 8) && w.put('h', 8) &&
                       w.put(kBz2BlockDigit, 8) && w.put_bits(stream_, begin, end - begin) &&
                       w.put(kBz2EndMagic >> 24, 24) && w.put(kBz2EndMagic, 24) &&
                       w.put(slot->crc, 32) && w.pad_to_byte();
  return wrapped && decode_whole(w.bytes(), w.byte_count(), &slot->out) && !slot->out.empty();
}

bool bz2_parallel_reader::take_piece() noexcept {
  if (current_ >= pieces_) return doubt();  // asked past the end
  piece_slot* slot = &slots_[static_cast<std::size_t>(current_ % window_)];
  if (workers_.size() == 0) {
    slot->ok = decode_piece(current_, slot);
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
  if (doubt_) return false;
  const auto stored = static_cast<std::uint32_t>(
      read_bz2_bits(stream_, size_, end_bit_ + kBz2MagicBits, kBz2CrcBits));
  if (stored != combined_crc_) return doubt();
  return true;
}

}  // namespace packdiff
