// Catches a parallel bzip2 stream that differs from libbz2's by even one bit: block cuts off by a
// byte or a run, a mis-spliced block, a wrong combined CRC, a lost or reordered segment, a hang or
// a stray write after an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "parallel/bz2/block_coder.h"
#include "parallel/bz2/block_cutter.h"
#include "parallel/bz2/parallel_writer.h"
#include "reference/bz2_serial.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

constexpr std::size_t kLimit = bz2_block_cutter::kBlockLimit;

struct collected {
  byte_vector bytes;
  std::size_t calls = 0;
  std::size_t fail_at = 0;  // 1-based sink call to refuse; 0 never
};

// The counter goes up before the comparison, so fail_at 1 refuses the first call, and fail_at 0
// never matches because calls is at least 1 by then. A refused call stores no bytes but is still
// counted, which lets a test notice calls made after the refusal.
bool collect(void* context, const std::uint8_t* data, std::size_t size) noexcept {
  auto* out = static_cast<collected*>(context);
  if (++out->calls == out->fail_at) return false;
  out->bytes.insert(out->bytes.end(), data, data + size);
  return true;
}

// Compresses data on threads workers (closing: as many for the blocks left
// at finish), fed in pieces of chunk bytes (0: one piece), at block size
// level.
byte_vector parallel_compress(const byte_vector& data, unsigned threads, std::size_t chunk,
                              unsigned level = 9, unsigned closing = 0) {
  collected out;
  bz2_parallel_writer writer(threads, bz2_byte_sink{&out, collect}, level, closing);
  const std::size_t step = chunk == 0 ? data.size() + 1 : chunk;
  bool ok = true;
  for (std::size_t at = 0; at < data.size() && ok; at += step) {
    ok = writer.write(data.data() + at, std::min(step, data.size() - at));
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(writer.finish());
  return out.bytes;
}

byte_vector concat(std::initializer_list<byte_vector> parts) {
  byte_vector out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

byte_vector run(std::size_t length, std::uint8_t value) { return byte_vector(length, value); }

// Runs of random lengths 1..600 of random bytes.
byte_vector mixed_runs(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  byte_vector out;
  // The last run is not trimmed, so the result can be up to 599 bytes longer than size.
  while (out.size() < size) {
    // With only four byte values, about one neighbouring pair in four shares its value and merges
    // into a run that may be longer than 600.
    out.insert(out.end(), 1 + random() % 600, static_cast<std::uint8_t>(random() % 4));
  }
  return out;
}

// How the writer is run: threads, the pieces of input (0 = the whole input
// at once) and the workers for the blocks left at finish (0: no more).
struct writer_run {
  unsigned threads;
  std::size_t chunk;
  unsigned closing = 0;
};

struct compress_case {
  std::string name;
  std::function<byte_vector()> make;
  std::vector<writer_run> runs;
};

// Closing workers: more than the blocks held, fewer, and for a writer that
// runs on the caller's thread alone.
const std::vector<writer_run> kAllRuns = {{1, 0}, {2, 7},     {3, 65536},    {8, 1000003}, {8, 0},
                                          {2, 1}, {2, 7, 16}, {3, 65536, 4}, {1, 65536, 8}};
const std::vector<writer_run> kLargeRuns = {{1, 0},        {2, 4099},     {3, 65536},   {8, 0},
                                            {2, 4099, 16}, {3, 65536, 5}, {1, 65536, 8}};

std::vector<compress_case> edge_cases() {
  std::vector<compress_case> cases = {
      {"empty", [] { return byte_vector{}; }, kAllRuns},
      {"one byte", [] { return byte_vector{'a'}; }, kAllRuns},
      {"runs of 4, 255 and 256",
       [] {
         // bzip2's first stage writes a run of 4 to 255 as four bytes and a count, and starts
         // again after 255. So 4 has a count of zero, 256 is 255 + 1, 511 is 255 + 255 + 1, and 3
         // has no count byte.
         return concat({run(4, 1), run(255, 2), run(256, 3), run(3, 4), run(511, 5)});
       },
       kAllRuns},
      {"exactly one block", [] { return distinct_neighbours(kLimit, 1); }, kLargeRuns},
      {"one byte short of a block", [] { return distinct_neighbours(kLimit - 1, 2); }, kLargeRuns},
      {"one byte over a block", [] { return distinct_neighbours(kLimit + 1, 3); }, kLargeRuns},
      {"random, several blocks", [] { return distinct_neighbours(3 * kLimit + 12345, 4); },
       kLargeRuns},
      {"record stream", [] { return record_like_stream(5000000, 5); }, kLargeRuns},
      {"mixed runs", [] { return mixed_runs(6000000, 6); }, kLargeRuns},
      {"one byte for several blocks",
       [] {
         // Each 255 bytes of the run shrink to 5, so 100000000 bytes become about 1.96 million,
         // which is more than two blocks of roughly 900000.
         return concat({run(100000000, 'x'), distinct_neighbours(1000, 7)});
       },
       {{1, 0}, {8, 1 << 20}}},
  };
  // A run written out right at the block limit: before it, after it, and
  // across it (a run of 256 carries its last byte into the next block).
  for (std::size_t length : {3u, 4u, 255u, 256u, 300u}) {
    // A run of 4 or more needs five bytes after the first stage. Room for 5 fits it exactly, while
    // room for 1, 2 or 4 puts the limit inside it.
    for (std::size_t short_by : {1u, 2u, 4u, 5u}) {
      cases.push_back(
          {"run of " + std::to_string(length) + " after limit - " + std::to_string(short_by),
           [length, short_by] {
             byte_vector prefix = distinct_neighbours(kLimit - short_by, 9);
             // Flipping the top bit makes the run's value differ from the byte before it.
             // Otherwise the prefix would lengthen the run by one and shift the case.
             const auto value = static_cast<std::uint8_t>(prefix.back() ^ 0x80);
             return concat({prefix, run(length, value), distinct_neighbours(500, 10)});
           },
           {{1, 0}, {3, 4099}}});
    }
  }
  return cases;
}

TEST(Bz2ParallelCompress, MatchesLibbz2ByteForByte) {
  for (const compress_case& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    const byte_vector data = c.make();
    const byte_vector expected = bz2_serial_compress(data);
    for (const auto& [threads, chunk, closing] : c.runs) {
      if (chunk == 1 && data.size() > 100000) continue;
      SCOPED_TRACE("threads " + std::to_string(threads) + ", chunk " + std::to_string(chunk) +
                   ", closing " + std::to_string(closing));
      const byte_vector got = parallel_compress(data, threads, chunk, 9, closing);
      ASSERT_EQ(got.size(), expected.size());
      ASSERT_TRUE(got == expected);
    }
  }
}

// Each block size has its own limit: blocks cut at it, by both coders (the
// record-like input is the block coder's, the distinct bytes libbz2's),
// and a block that ends on a run carried over it.
TEST(Bz2ParallelCompress, SmallerBlockSizesMatchLibbz2) {
  for (unsigned level : {1u, 2u, 5u}) {
    SCOPED_TRACE("block size " + std::to_string(level));
    const std::size_t limit = bz2_block_limit(level);
    byte_vector prefix = distinct_neighbours(limit - 2, 14 + level);
    const auto value = static_cast<std::uint8_t>(prefix.back() ^ 0x80);
    const byte_vector data = concat({prefix, run(256, value), record_like_stream(3 * limit, level),
                                     distinct_neighbours(limit / 2, 17)});
    const byte_vector expected = bz2_serial_compress(data, static_cast<int>(level));
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      ASSERT_TRUE(parallel_compress(data, threads, 65536, level) == expected);
    }
  }
}

TEST(Bz2ParallelCompress, BlockSizeOutOfRangeFails) {
  for (unsigned level : {0u, 10u}) {
    collected out;
    bz2_parallel_writer writer(2, bz2_byte_sink{&out, collect}, level);
    EXPECT_FALSE(writer.write("abc", 3));
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(out.calls, 0u);
  }
}

// The cuts, and each block's run-coded bytes, whatever pieces the input
// comes in: every block expands back to exactly its stretch of the input.
TEST(Bz2BlockCut, SameCutsAndBlocksWhateverThePieces) {
  const byte_vector data =
      concat({distinct_neighbours(kLimit - 2, 11), run(256, 7), mixed_runs(kLimit, 12),
              distinct_neighbours(2 * kLimit, 13), run(1000, 9), run(255, 9), run(3, 9)});
  struct cut_blocks {
    std::vector<std::size_t> cuts;
    std::vector<byte_vector> blocks;
  };
  auto cuts_with = [&data](std::size_t chunk) {
    bz2_block_cutter cutter;
    cut_blocks out;
    byte_vector block(bz2_block_room(9));
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t end = std::min(at + chunk, data.size());
      std::size_t from = at;
      while (from < end) {
        const std::size_t cut = cutter.find_cut(data.data() + from, end - from, block.data());
        if (cut == end - from) break;
        out.cuts.push_back(from + cut);
        out.blocks.emplace_back(block.data(), block.data() + cutter.cut_size());
        from += cut + 1;
      }
    }
    out.blocks.emplace_back(block.data(), block.data() + cutter.finish(block.data()));
    EXPECT_EQ(cutter.finish(block.data()), 0u);
    return out;
  };
  const cut_blocks whole = cuts_with(data.size());
  ASSERT_EQ(whole.cuts.size(), 3u);
  std::size_t from = 0;
  for (std::size_t k = 0; k < whole.blocks.size(); ++k) {
    const std::size_t to = k < whole.cuts.size() ? whole.cuts[k] : data.size();
    byte_buffer expanded;
    ASSERT_TRUE(expand_bz2_runs(whole.blocks[k].data(), whole.blocks[k].size(), &expanded));
    ASSERT_TRUE(byte_vector(expanded.data(), expanded.data() + expanded.size()) ==
                byte_vector(data.begin() + static_cast<std::ptrdiff_t>(from),
                            data.begin() + static_cast<std::ptrdiff_t>(to)))
        << "block " << k;
    EXPECT_GE(whole.blocks[k].size(), k < whole.cuts.size() ? kLimit : 1);
    from = to;
  }
  for (std::size_t chunk : {1u, 255u, 65536u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const cut_blocks pieces = cuts_with(chunk);
    EXPECT_EQ(pieces.cuts, whole.cuts);
    EXPECT_TRUE(pieces.blocks == whole.blocks);
  }
}

TEST(Bz2ParallelCompress, SinkFailureIsKeptAndStopsOutput) {
  const byte_vector data = distinct_neighbours(4 * kLimit, 12);
  for (unsigned threads : {1u, 3u, 8u}) {
    for (std::size_t fail_at : {1u, 2u, 4u, 5u}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", fail at " + std::to_string(fail_at));
      collected out;
      out.fail_at = fail_at;
      {
        // The inner scope destroys the writer before the calls are counted, so a sink call made
        // during destruction would be noticed too.
        bz2_parallel_writer writer(threads, bz2_byte_sink{&out, collect});
        bool ok = true;
        for (std::size_t at = 0; at < data.size() && ok; at += 100000) {
          ok = writer.write(data.data() + at, std::min<std::size_t>(100000, data.size() - at));
        }
        // finish() stands on the left so that it runs even after a failed write; the other order
        // would skip it.
        ok = writer.finish() && ok;
        EXPECT_FALSE(ok);
        EXPECT_TRUE(writer.failed());
        EXPECT_FALSE(writer.write(data.data(), 1));
      }
      // Equality checks both sides: the writer reached the refused call, and it made no call after
      // it.
      EXPECT_EQ(out.calls, fail_at);
    }
  }
}

TEST(Bz2ParallelCompress, AbandonedMidStreamJoinsItsWorkers) {
  const byte_vector data = distinct_neighbours(6 * kLimit, 13);
  collected out;
  {
    bz2_parallel_writer writer(8, bz2_byte_sink{&out, collect});
    EXPECT_EQ(writer.worker_threads(), 8u);
    EXPECT_TRUE(writer.write(data.data(), data.size()));
  }  // no finish(): the destructor must stop the workers
  const byte_vector expected = bz2_serial_compress(data);
  // Abandoned output must be a prefix of the full stream. The length is asserted first because
  // std::equal would otherwise read past the end of expected.
  ASSERT_LE(out.bytes.size(), expected.size());
  EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), expected.begin()));
}

}  // namespace
}  // namespace packdiff::testing
