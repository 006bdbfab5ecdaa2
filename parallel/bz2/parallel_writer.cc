// Parallel bzip2 compression with libbz2's exact output.
//
// Method: bz2_block_cutter finds, in one linear pass, the input offsets
// where libbz2 starts each block, and writes each block's run-coded bytes
// (at most a MB, however long the runs of its input).  The input between two
// such offsets (a segment) is compressed as a stream of its own, on a worker
// thread, from those bytes: by encode_bz2_coded_block, or by libbz2, on the
// input expanded again, for the few segments that coder leaves to it.  That stream holds exactly
// one block, bit for bit the block libbz2 writes for those bytes inside the whole stream, because a
// block's bits depend only on the bytes it holds and each segment starts in the state of a fresh
// compressor.  The caller's thread takes the finished streams in input order, cuts each one's block
// out (bits from just after the header to the end magic), appends those bits to the output without
// byte alignment, folds the block CRCs into the combined CRC, and finally writes the end magic, the
// combined CRC and the padding: libbz2's stream.
//
// Cost: libbz2's own work, spread over the workers, plus one pass over the
// input (cutting and run coding) and one over the output (splicing) on the
// caller's thread.  Memory: 2 segments per worker, each its coded block
// (the input too, while libbz2 codes it) and its compressed stream.
#include "parallel/bz2/parallel_writer.h"

#include <bzlib.h>

#include <climits>
#include <new>

#include "parallel/bz2/block_coder.h"

namespace packdiff {
namespace {

enum class segment_state : std::uint8_t { idle, queued, done };

}  // namespace

struct bz2_parallel_writer::segment {
  byte_buffer coded;  // its block after libbz2's run coding
  std::uint32_t coded_size = 0;
  std::uint64_t input_size = 0;  // the input bytes the block stands for
  byte_buffer output;            // a one-block bzip2 stream
  bz2_single_block block;
  segment_state state = segment_state::idle;
  bool ok = false;
};

namespace {

// The segment's input (of input_size bytes, run-coded in coded[0 .. n-1])
// as a stream of its own, with the writer's parameters, into output; then
// the block's place in it.  Where runs at least halve the input, as in the
// diff's records, libbz2's block sort slows down and our coder is the
// faster; on blocks of few runs libbz2 is, and codes them itself (see
// bench/RESULTS.md).
bool compress_segment(const std::uint8_t* coded, std::uint32_t n, std::uint64_t input_size,
                      unsigned level, byte_buffer* output, bz2_single_block* block) noexcept {
  if (input_size / 2 >= n && encode_bz2_coded_block(coded, n, output, block, level)) return true;
  byte_buffer input;
  if (input_size > UINT_MAX / 2 || !input.reserve(static_cast<std::size_t>(input_size)) ||
      !expand_bz2_runs(coded, n, &input)) {
    return false;
  }
  std::size_t room = input.size() + input.size() / 100 + 600;
  for (int attempt = 0; attempt < 4; ++attempt, room *= 2) {
    if (!output->resize(room)) return false;
    auto length = static_cast<unsigned>(room);
    // libbz2 takes a non-const source buffer but only reads it.
    const int status = BZ2_bzBuffToBuffCompress(
        reinterpret_cast<char*>(output->data()), &length,
        const_cast<char*>(reinterpret_cast<const char*>(input.data())),
        static_cast<unsigned>(input.size()), static_cast<int>(level), 0, 0);
    if (status == BZ_OUTBUFF_FULL) continue;
    if (status != BZ_OK) return false;
    output->resize(length);
    return find_single_block(output->data(), output->size(), block) && block->end > kBz2HeaderBits;
  }
  return false;
}

}  // namespace

bz2_parallel_writer::bz2_parallel_writer(unsigned threads, bz2_byte_sink sink, unsigned level,
                                         unsigned closing_threads) noexcept
    : sink_(sink), level_(level), closing_threads_(closing_threads), cutter_(level) {
  if (level < 1 || level > 9) {
    failed_ = true;
    return;
  }
  if (threads > thread_group::kMaxThreads) threads = thread_group::kMaxThreads;
  const std::size_t wanted = threads >= 2 ? std::size_t{2} * threads : 1;
  slots_.reset(new (std::nothrow) segment[wanted]);
  if (!slots_ && wanted > 1) slots_.reset(new (std::nothrow) segment[1]);
  if (!slots_) {
    failed_ = true;
    return;
  }
  window_ = 1;
  if (wanted > 1) {
    // The workers wait for the lock until the window fits their number.
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned started = workers_.start(threads, work, this);
    if (started > 0) window_ = std::size_t{2} * started;
  }
  const std::uint8_t header[4] = {'B', 'Z', 'h', static_cast<std::uint8_t>('0' + level)};
  for (std::uint8_t byte : header) {
    if (!bits_.put(byte, 8)) failed_ = true;
  }
}

bz2_parallel_writer::~bz2_parallel_writer() { stop_workers(); }

void bz2_parallel_writer::stop_workers() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.join();
  closing_workers_.join();
}

void bz2_parallel_writer::work(void* self) noexcept {
  static_cast<bz2_parallel_writer*>(self)->work_loop();
}

void bz2_parallel_writer::work_loop() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || taken_ < submitted_; });
    if (stopping_) return;
    segment& job = slots_[static_cast<std::size_t>(taken_ % window_)];
    ++taken_;
    lock.unlock();
    const bool ok = compress_segment(job.coded.data(), job.coded_size, job.input_size, level_,
                                     &job.output, &job.block);
    lock.lock();
    job.ok = ok;
    job.state = segment_state::done;
    work_done_.notify_all();
  }
}

bool bz2_parallel_writer::fail() noexcept {
  failed_ = true;
  return false;
}

bool bz2_parallel_writer::write(const void* data, std::size_t size) noexcept {
  if (failed_ || finished_) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t at = 0;
  while (at < size) {
    if (filling_ == nullptr && !start_segment()) return false;
    const std::size_t cut = cutter_.find_cut(bytes + at, size - at, filling_->coded.data());
    filling_->input_size += cut;
    if (cut == size - at) break;
    // bytes[at + cut] opens the next block.
    filling_->coded_size = cutter_.cut_size();
    if (!submit_segment() || !start_segment()) return false;
    filling_->input_size = 1;
    at += cut + 1;
  }
  return true;
}

bool bz2_parallel_writer::start_segment() noexcept {
  if (submitted_ - emitted_ == window_ && !emit_oldest(true)) return false;
  filling_ = &slots_[static_cast<std::size_t>(submitted_ % window_)];
  filling_->input_size = 0;
  if (!filling_->coded.resize(bz2_block_room(level_))) return fail();
  return true;
}

bool bz2_parallel_writer::submit_segment() noexcept {
  segment* job = filling_;
  filling_ = nullptr;
  if (workers_.size() == 0) {
    job->ok = compress_segment(job->coded.data(), job->coded_size, job->input_size, level_,
                               &job->output, &job->block);
    job->state = segment_state::done;
    ++submitted_;
    return emit_oldest(false);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->state = segment_state::queued;
    ++submitted_;
  }
  work_ready_.notify_one();
  // Pass on whatever is already finished, in order, without waiting.
  while (emitted_ < submitted_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (slots_[static_cast<std::size_t>(emitted_ % window_)].state != segment_state::done) break;
    }
    if (!emit_oldest(false)) return false;
  }
  return true;
}

bool bz2_parallel_writer::emit_oldest(bool wait) noexcept {
  segment& job = slots_[static_cast<std::size_t>(emitted_ % window_)];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) work_done_.wait(lock, [&job] { return job.state == segment_state::done; });
    job.state = segment_state::idle;
  }
  ++emitted_;
  if (!job.ok) return fail();
  if (!bits_.put_bits(job.output.data(), kBz2HeaderBits, job.block.end - kBz2HeaderBits)) {
    return fail();
  }
  combined_crc_ = combine_bz2_crc(combined_crc_, job.block.crc);
  return flush_to_sink();
}

bool bz2_parallel_writer::flush_to_sink() noexcept {
  const std::size_t n = bits_.byte_count();
  if (n == 0) return true;
  if (!sink_.write(sink_.context, bits_.bytes(), n)) return fail();
  bits_.take_bytes(n);
  return true;
}

bool bz2_parallel_writer::finish() noexcept {
  if (finished_) return false;
  finished_ = true;
  if (!failed_) {
    // No more workers than blocks that can be held; none where everything
    // runs on this thread (its window holds one block).
    const unsigned running = workers_.size();
    const std::size_t most = closing_threads_ < window_ ? closing_threads_ : window_;
    if (running > 0 && most > running) {
      closing_workers_.start(static_cast<unsigned>(most - running), work, this);
    }
    if (filling_ != nullptr) {
      filling_->coded_size = cutter_.finish(filling_->coded.data());
      if (filling_->coded_size > 0) submit_segment();
    }
    while (!failed_ && emitted_ < submitted_) emit_oldest(true);
  }
  stop_workers();
  if (failed_) return false;
  const bool ended = bits_.put(kBz2EndMagic >> 24, 24) && bits_.put(kBz2EndMagic, 24) &&
                     bits_.put(combined_crc_, 32) && bits_.pad_to_byte();
  if (!ended) return fail();
  return flush_to_sink();
}

}  // namespace packdiff
