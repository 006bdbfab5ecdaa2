// Catches patch generation that writes other records, allocates or releases out of order,
// mishandles a failing sink, or breaks the round trip.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/write_chunked.h"
#include "format/patch_format.h"
#include "packdiff.h"
#include "reference/generated_inputs.h"
#include "reference/memory_io.h"
#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;

// Checks bsdiff and write_chunked from the caller's side, through sinks that log what they are
// asked to do. Records written out by hand are serialised by stream_of and compared with what
// bsdiff emits, while the failure cases make one allocation or write fail and look at the cleanup.
// Larger inputs come from seeded generators, are held against reference_diff and are then applied
// to the old image to rebuild the new one. The chunking test stands apart, with its own sink that
// logs lengths only. Each case gets a fresh sink, so logs and call counts start from nothing.
struct record {
  std::int64_t add_length;
  std::int64_t insert_length;
  // Applied after the add section has already advanced the old position. In the hello pair the
  // first record adds 6 bytes and moves -1, so the second starts at old position 5, the space
  // before "world".
  std::int64_t old_move;
  // New byte minus old byte, so an exact match is a run of zeros.
  bytes add;
  bytes insert;
};

// Lengths are encoded as given and not checked against the vectors, so a hand-written record must
// keep add_length equal to add.size() and insert_length equal to insert.size().
bytes stream_of(const std::vector<record>& records) {
  bytes out;
  for (const record& r : records) {
    std::uint8_t control[kControlSize];
    encode_offset(r.add_length, control + kAddLengthAt);
    encode_offset(r.insert_length, control + kInsertLengthAt);
    encode_offset(r.old_move, control + kOldMoveAt);
    out.insert(out.end(), control, control + kControlSize);
    out.insert(out.end(), r.add.begin(), r.add.end());
    out.insert(out.end(), r.insert.begin(), r.insert.end());
  }
  return out;
}

// An empty vector may return a null data(), so the empty-image cases can pass a null pointer with
// size 0.
int run_bsdiff(const bytes& old_data, const bytes& new_data, recording_sink& sink) {
  return bsdiff(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
                static_cast<std::int64_t>(new_data.size()), &sink.sink);
}

struct example {
  const char* name;
  bytes old_data;
  bytes new_data;
  // Requested sizes in call order: suffix_array, scratch, group_array. The outer two are 8 * (old
  // size + 1) and the middle one is new size + 1, so 24 old and 30 new bytes give 200, 31, 200.
  std::vector<std::size_t> allocs;
  // One length per call. A control record takes 24 bytes and an empty section makes no call, so
  // {24, 3} is a record with no add section.
  std::vector<std::int32_t> writes;
  std::vector<record> records;
};

std::vector<example> examples() {
  const bytes hello_old = bytes_of("hello world, this is old");
  const bytes hello_new = bytes_of("hello there world, this is new");
  const bytes distinct = bytes_of("0123456789");
  return {
      {"empty new image", bytes_of("abcde"), {}, {48, 1, 48}, {}, {}},
      {"empty old image",
       {},
       bytes_of("abc"),
       {8, 4, 8},
       {24, 3},
       {{0, 3, 0, {}, bytes_of("abc")}}},
      {"hello pair",
       hello_old,
       hello_new,
       {200, 31, 200},
       {24, 6, 5, 24, 16, 3},
       {{6, 5, -1, bytes(6, 0), bytes_of("there")}, {16, 3, -15, bytes(16, 0), bytes_of("new")}}},
      {"identical distinct bytes",
       distinct,
       distinct,
       {88, 11, 88},
       {24, 10},
       {{10, 0, -10, bytes(10, 0), {}}}},
      // The last probe matches at old position 1 only, hence the move -1.
      {"two zero bytes", {0, 0}, {0, 0}, {24, 3, 24}, {24, 2}, {{2, 0, -1, bytes(2, 0), {}}}},
      {"nothing matches",
       bytes_of("ab"),
       bytes_of("c"),
       {24, 2, 24},
       {24, 1},
       {{0, 1, 1, {}, bytes_of("c")}}},
  };
}

TEST(Bsdiff, ExamplesGiveExactCallsAndRecords) {
  for (const example& e : examples()) {
    recording_sink sink;
    EXPECT_EQ(run_bsdiff(e.old_data, e.new_data, sink), 0) << e.name;
    EXPECT_EQ(sink.allocs, e.allocs) << e.name;
    // group_array goes right after the sort, then scratch, then suffix_array.
    EXPECT_EQ(sink.deallocs, (std::vector<std::size_t>{2, 1, 0})) << e.name;
    // Checked apart from the bytes, because merged or split writes would give the same stream.
    EXPECT_EQ(sink.writes, e.writes) << e.name;
    EXPECT_EQ(sink.bytes, stream_of(e.records)) << e.name;
    // The hand-written records above guard against an error that bsdiff and the reference share.
    EXPECT_EQ(sink.bytes, reference_diff(e.old_data, e.new_data)) << e.name;
  }
}

TEST(Bsdiff, FailuresReleaseInOrderAndStopWriting) {
  const bytes old_data = bytes_of("hello world, this is old");
  const bytes new_data = bytes_of("hello there world, this is new");
  const bytes full = reference_diff(old_data, new_data);
  struct failure_case {
    std::string name;
    // Calls count from 1; 0 turns the failure off.
    std::size_t fail_alloc_at;
    std::size_t fail_write_at;
    // What the failing write returns. Positive values are tried too, since bsdiff has to report
    // them as -1 just like a negative one.
    std::int32_t write_failure;
    std::size_t write_calls;
    // Allocation indices in release order. A failed allocation has nothing to release, so failing
    // the third leaves {1, 0}.
    std::vector<std::size_t> deallocs;
  };
  std::vector<failure_case> cases = {
      {"suffix_array alloc", 1, 0, -1, 0, {}},
      {"scratch alloc", 2, 0, -1, 0, {0}},
      {"group_array alloc", 3, 0, -1, 0, {1, 0}},
      {"write returns the length of the control record", 0, 1, 24, 1, {2, 1, 0}},
      {"write returns a positive count for an add section", 0, 2, 6, 2, {2, 1, 0}},
  };
  // The hello pair makes six writes (24, 6, 5, 24, 16, 3), so this fails each of them once.
  for (std::size_t k = 1; k <= 6; ++k) {
    cases.push_back({"write -1 on call " + std::to_string(k), 0, k, -1, k, {2, 1, 0}});
  }
  for (const failure_case& c : cases) {
    recording_sink sink;
    sink.fail_alloc_at = c.fail_alloc_at;
    sink.fail_write_at = c.fail_write_at;
    sink.write_failure = c.write_failure;
    EXPECT_EQ(run_bsdiff(old_data, new_data, sink), -1) << c.name;
    // The failing call is logged as well: a failure on call k must leave exactly k entries, and
    // one more would mean writing went on.
    EXPECT_EQ(sink.writes.size(), c.write_calls) << c.name;
    EXPECT_EQ(sink.deallocs, c.deallocs) << c.name;
    EXPECT_TRUE(sink.all_released()) << c.name;
    // What was handed over is a prefix of the whole stream.
    ASSERT_LE(sink.bytes.size(), full.size()) << c.name;
    // This form of std::equal reads full for as long as sink.bytes lasts, so the length assertion
    // has to end the test first.
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), full.begin())) << c.name;
  }
}

struct length_log {
  bsdiff_sink sink{};
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> results;  // answer to call i; 0 past the end
};

std::int32_t log_length(bsdiff_sink* sink, const void*, std::int32_t length) {
  // The context must point at the enclosing length_log, which the test sets before the first call.
  auto* self = static_cast<length_log*>(sink->context);
  self->lengths.push_back(length);
  // The length is already pushed, so the index of this call is size - 1.
  const std::size_t call = self->lengths.size() - 1;
  return call < self->results.size() ? self->results[call] : 0;
}

// Sections longer than 2^31 - 1 bytes go out in pieces of exactly that size.
// The range is reserved address space only; the callback never reads it.
TEST(Bsdiff, ChunkedWritesSplitAt2GiBLess1) {
  // Five bytes over the largest int32_t, which gives one full piece and a remainder of 5.
  constexpr std::int64_t kLength = std::int64_t{2147483647} + 5;
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // PROT_NONE makes a read of the range fault, so write_chunked may only do pointer arithmetic on
  // it.
  void* region = mmap(nullptr, static_cast<std::size_t>(kLength), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot reserve address space";
  const auto* data = static_cast<const std::uint8_t*>(region);
  struct chunk_case {
    const char* name;
    std::int64_t length;
    std::vector<std::int32_t> results;
    std::int64_t sum;
    std::vector<std::int32_t> lengths;
  };
  const std::vector<chunk_case> cases = {
      {"nothing to write", 0, {}, 0, {}},
      {"two pieces", kLength, {}, 0, {2147483647, 5}},
      {"-1 stops between pieces", kLength, {-1}, -1, {2147483647}},
      {"other results are summed", kLength, {3, 4}, 7, {2147483647, 5}},
  };
  for (const chunk_case& c : cases) {
    length_log log;
    log.sink.context = &log;
    log.sink.write = log_length;
    log.results = c.results;
    // The return value is the sum of the callback's answers: 3 and 4 give 7 and do not stop the
    // loop, while -1 ends it after the first piece.
    EXPECT_EQ(write_chunked(&log.sink, data, c.length), c.sum) << c.name;
    EXPECT_EQ(log.lengths, c.lengths) << c.name;
  }
  // Reached even when a case fails, because EXPECT macros do not return from the test.
  munmap(region, static_cast<std::size_t>(kLength));
}

// Changes, inserts and deletes bytes at about one position in rate.
bytes edited_at_rate(std::mt19937_64& rng, const bytes& in, unsigned rate) {
  // Each of the three edits has a chance of 1 in rate, so a rate of 200 touches about 3 positions
  // in 200.
  std::uniform_int_distribution<unsigned> pick(0, rate - 1);
  std::uniform_int_distribution<unsigned> byte(0, 255);
  bytes out;
  for (std::uint8_t b : in) {
    switch (pick(rng)) {
      case 0:
        out.push_back(static_cast<std::uint8_t>(byte(rng)));
        break;
      case 1:
        out.push_back(b);
        out.push_back(static_cast<std::uint8_t>(byte(rng)));
        break;
      case 2:
        break;
      default:
        out.push_back(b);
        break;
    }
  }
  return out;
}

// Something like an executable: tables of little-endian records with
// addresses, counters and names.  The new version shifts addresses, renames a
// few entries and inserts a block in the middle.
bytes structured(std::mt19937_64& rng, std::size_t records, std::uint32_t base, bool newer) {
  bytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  // Seeded separately from rng so that the old and new versions draw the same name for the same
  // record.
  std::mt19937 names(99);
  for (std::size_t i = 0; i < records; ++i) {
    if (newer && i == records / 2) {
      const bytes block = random_bytes(rng, 3000, 256);
      out.insert(out.end(), block.begin(), block.end());
    }
    // With bases 0x10000 and 0x10400 each address differs by 0x400, so matching records yield
    // small nonzero add bytes instead of zeros.
    put32(base + static_cast<std::uint32_t>(i) * 16);
    put32(static_cast<std::uint32_t>(i));
    put32(0xdeadbeef ^ static_cast<std::uint32_t>(i % 7));
    const unsigned name = static_cast<unsigned>(names() % 1000);
    // Adding 1 can also lengthen the label, as from 999 to 1000, which shifts the bytes after it.
    const std::string label = "sym_" + std::to_string(newer && i % 997 == 0 ? name + 1 : name);
    out.insert(out.end(), label.begin(), label.end());
    out.push_back(0);
  }
  return out;
}

struct pair_case {
  std::string name;
  bytes old_data;
  bytes new_data;
};

std::vector<pair_case> generated_pairs() {
  // The pairs share this generator, so adding or reordering a draw changes the data of the random
  // pairs after it.
  std::mt19937_64 rng(2024);
  std::vector<pair_case> pairs;
  pairs.push_back({"both empty", {}, {}});
  pairs.push_back({"empty old", {}, bytes_of("x")});
  pairs.push_back({"empty new", bytes_of("x"), {}});
  pairs.push_back({"one byte same", bytes_of("x"), bytes_of("x")});
  pairs.push_back({"one byte differs", bytes_of("x"), bytes_of("y")});
  const bytes base = random_bytes(rng, 20000, 256);
  pairs.push_back({"identical", base, base});
  bytes low = random_bytes(rng, 5000, 16);
  bytes high = random_bytes(rng, 5000, 16);
  for (auto& b : high) b = static_cast<std::uint8_t>(b + 0x80);
  pairs.push_back({"disjoint", low, high});
  // The first 777 bytes go to the end, so matching them takes a move back to the start of the old
  // image.
  bytes shifted(base.begin() + 777, base.end());
  shifted.insert(shifted.end(), base.begin(), base.begin() + 777);
  pairs.push_back({"rotated", base, shifted});
  bytes inserted = base;
  const bytes block = random_bytes(rng, 1500, 256);
  inserted.insert(inserted.begin() + 9000, block.begin(), block.end());
  pairs.push_back({"block inserted", base, inserted});
  bytes deleted = base;
  deleted.erase(deleted.begin() + 4000, deleted.begin() + 6500);
  pairs.push_back({"block deleted", base, deleted});
  pairs.push_back({"random edits", base, edited_at_rate(rng, base, 200)});
  const bytes text = random_bytes(rng, 8000, 4);
  pairs.push_back({"dense edits, small alphabet", text, edited_at_rate(rng, text, 10)});
  pairs.push_back({"long runs", bytes(6000, 'a'), bytes(9000, 'a')});
  bytes runs(7000, 0);
  runs.insert(runs.end(), 3000, 0xff);
  pairs.push_back({"runs of other bytes", bytes(6000, 0), runs});
  bytes periodic_old;
  bytes periodic_new;
  for (std::size_t i = 0; i < 12000; ++i) {
    periodic_old.push_back(static_cast<std::uint8_t>("abcdefg"[i % 7]));
    // Starts three letters into the period, at 'd', so old and new are out of phase from the first
    // byte.
    periodic_new.push_back(static_cast<std::uint8_t>("abcdefg"[(i + 3) % 7]));
  }
  pairs.push_back({"periodic", periodic_old, edited_at_rate(rng, periodic_new, 500)});
  for (int round = 0; round < 30; ++round) {
    // Alphabet size alternates by 2 and the kind of new image by 3, so the 30 rounds cover each of
    // the six combinations five times.
    const bytes old_data = random_bytes(rng, below(rng, 300), round % 2 == 0 ? 3 : 256);
    pairs.push_back({"small random " + std::to_string(round), old_data,
                     round % 3 == 0 ? random_bytes(rng, below(rng, 300), 3)
                                    : edited_at_rate(rng, old_data, 8)});
  }
  pairs.push_back({"structured binary, about 2 MiB", structured(rng, 110000, 0x10000, false),
                   structured(rng, 110000, 0x10400, true)});
  return pairs;
}

TEST(Bsdiff, GeneratedPairsRoundTripAndMatchReference) {
  for (const pair_case& p : generated_pairs()) {
    recording_sink sink;
    ASSERT_EQ(run_bsdiff(p.old_data, p.new_data, sink), 0) << p.name;
    EXPECT_TRUE(sink.all_released()) << p.name;
    EXPECT_EQ(sink.bytes, reference_diff(p.old_data, p.new_data)) << p.name;
    bytes rebuilt;
    // The stream holds records only, so the new size has to be passed in separately.
    ASSERT_EQ(apply_records(p.old_data, static_cast<std::int64_t>(p.new_data.size()), sink.bytes,
                            &rebuilt),
              0)
        << p.name;
    EXPECT_EQ(rebuilt, p.new_data) << p.name;
  }
}

}  // namespace
}  // namespace packdiff::testing
