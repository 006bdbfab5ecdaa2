// Catches bspatch, or its streaming form, misreading records: wrong bytes,
// wrong request sequence, out-of-range old positions, length rules applied at
// the wrong moment, or the two forms disagreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "packdiff.h"
#include "reference/memory_io.h"
#include "reference/patch_writer.h"
#include "reference/reference_patch.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using requests = std::vector<std::int32_t>;

// Feeds bspatch hand-built or random record streams from memory and checks its result, the image
// and the sequence of lengths it asks the source for. The run helper does this for every test, and
// append_record builds the streams. The request sequence shows at which point a bad record is
// turned down, which the result alone can't tell. The last test compares bspatch with
// reference_apply on thousands of random streams, some of them cut short.
struct run_result {
  int result;
  bytes image;
  requests made;
};

// What bspatch_stream hands its sink, and the requests it made.
struct streamed {
  int result;
  bytes written;
  requests made;
};

int collect(bspatch_sink* sink, const void* data, std::int32_t length) {
  auto* out = static_cast<bytes*>(sink->context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  EXPECT_GT(length, 0) << "an empty write";
  out->insert(out->end(), p, p + length);
  return 0;
}

streamed run_streaming(const bytes& old_data, std::int64_t new_size, const bytes& stream,
                       std::size_t fail_at, std::int32_t window_size) {
  memory_source source(stream, fail_at);
  streamed s{};
  bspatch_sink sink{&s.written, collect};
  // One byte more than the window, which must come back unchanged.
  bytes window(static_cast<std::size_t>(window_size) + 1, 0xee);
  s.result = bspatch_stream(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_size,
                            &source.source, &sink, window.data(), window_size);
  EXPECT_EQ(window.back(), 0xee) << "wrote past the window";
  s.made = source.requests;
  return s;
}

// bspatch, and beside it bspatch_stream, which must agree: with a window
// that holds every section, the same result, the same requests and the same
// bytes (on failure, those of the sections completed); with small windows
// (pieces of 1 and 3 bytes), the same result and bytes on sources that fail
// only where the stream ends.
run_result run(const bytes& old_data, std::int64_t new_size, const bytes& stream,
               std::size_t fail_at = 0) {
  memory_source source(stream, fail_at);
  bytes image(static_cast<std::size_t>(new_size > 0 ? new_size : 0) + 1, 0xee);
  const int result = bspatch(old_data.data(), static_cast<std::int64_t>(old_data.size()),
                             image.data(), new_size, &source.source);
  EXPECT_EQ(image.back(), 0xee) << "wrote past the new image";
  image.pop_back();
  bytes whole_sections;  // what the wide window wrote: the completed sections
  for (const std::int32_t window : {1 << 16, 1, 3}) {
    if (window < (1 << 16) && fail_at != 0) continue;
    const streamed s = run_streaming(old_data, new_size, stream, fail_at, window);
    EXPECT_EQ(s.result, result) << "window " << window;
    if (window == 1 << 16) {
      EXPECT_EQ(s.made, source.requests);
      whole_sections = s.written;
    }
    if (result == 0) {
      EXPECT_TRUE(s.written == image) << "window " << window << ": bytes differ from bspatch's";
      continue;
    }
    // A failing section leaves unspecified bytes in bspatch's image; the
    // pieces of it that a small window read first are written.
    EXPECT_TRUE(whole_sections.size() <= image.size() &&
                std::equal(whole_sections.begin(), whole_sections.end(), image.begin()) &&
                whole_sections.size() <= s.written.size() &&
                std::equal(whole_sections.begin(), whole_sections.end(), s.written.begin()))
        << "window " << window << ": bytes differ from bspatch's";
  }
  return {result, image, source.requests};
}

// Byte i holds i + 1, so a value in the output tells which old position it came from, and no old
// byte is zero for the small sizes used here.
bytes counting_old(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

// The first record adds 0, 1, 2, 3 to old bytes 1 to 4 and inserts 0x58, 0x59. The old position
// goes from 4 to 7, where the bytes are 8 to 11, and adding 0x10 gives 0x18 to 0x1b. That makes 4
// + 2 + 4 = 10 bytes, so the final move of 99 has no effect.
TEST(Bspatch, WorkedExample) {
  bytes stream;
  append_record(&stream, 4, 2, 3, {0, 1, 2, 3}, {0x58, 0x59});
  append_record(&stream, 4, 0, 99, {0x10, 0x10, 0x10, 0x10});
  const run_result r = run(counting_old(20), 10, stream);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.image, (bytes{1, 3, 5, 7, 0x58, 0x59, 0x18, 0x19, 0x1a, 0x1b}));
  // Three 8-byte reads for the control fields, then the add and the insert section. An empty
  // section is still requested, with length 0, unlike in bsdiff, which skips the write.
  EXPECT_EQ(r.made, (requests{8, 8, 8, 4, 2, 8, 8, 8, 4, 0}));
}

TEST(Bspatch, EmptyOrNegativeNewSizeReadsNothing) {
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    const run_result r = run(counting_old(3), size, {});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.made.empty());
  }
}

// Each control record followed by the sections it claims; the expected result
// and request sequence.
struct length_case {
  const char* name;
  std::int64_t new_size;
  std::int64_t add, insert;
  int result;
  requests made;
};

TEST(Bspatch, LengthRules) {
  const length_case cases[] = {
      {"add fills the image", 4, 4, 0, 0, {8, 8, 8, 4, 0}},
      {"add fills, insert overruns by one", 4, 4, 1, -1, {8, 8, 8, 4}},
      {"add one past the room", 4, 5, 0, -1, {8, 8, 8}},
      {"add negative", 4, -1, 0, -1, {8, 8, 8}},
      {"insert negative", 4, 0, -1, -1, {8, 8, 8}},
      {"add 2^31", 4, std::int64_t{1} << 31, 0, -1, {8, 8, 8}},
      {"insert 2^31", 4, 0, std::int64_t{1} << 31, -1, {8, 8, 8}},
      {"insert fills the image", 3, 0, 3, 0, {8, 8, 8, 0, 3}},
  };
  for (const length_case& c : cases) {
    bytes stream;
    // Sections are really supplied for lengths 1 to 99, so an overrun by one fails by the rule and
    // not for want of data. The negative and 2^31 lengths get an empty section, which avoids
    // building gigabytes.
    const auto add_n = static_cast<std::size_t>(c.add > 0 && c.add < 100 ? c.add : 0);
    const auto ins_n = static_cast<std::size_t>(c.insert > 0 && c.insert < 100 ? c.insert : 0);
    append_record(&stream, c.add, c.insert, 0, bytes(add_n, 1), bytes(ins_n, 2));
    const run_result r = run({}, c.new_size, stream);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.made, c.made) << c.name;
  }
}

// bspatch_stream reads a section longer than its window in window-sized
// pieces, each added at its own old position and written at once; a sink
// that fails stops it there.
TEST(Bspatch, StreamingSplitsLongSectionsAtTheWindow) {
  bytes stream;
  append_record(&stream, 7, 5, 3, {0, 1, 2, 3, 4, 5, 6}, {0x58, 0x59, 0x5a, 0x5b, 0x5c});
  append_record(&stream, 4, 0, 99, {0x10, 0x10, 0x10, 0x10});
  const run_result whole = run(counting_old(20), 16, stream);
  ASSERT_EQ(whole.result, 0);
  const streamed s = run_streaming(counting_old(20), 16, stream, 0, 3);
  EXPECT_EQ(s.made, (requests{8, 8, 8, 3, 3, 1, 3, 2, 8, 8, 8, 3, 1, 0}));
  EXPECT_EQ(s.written, whole.image);

  struct failing_sink {
    bspatch_sink sink;
    int calls, fail_at;
  } sink{{nullptr,
          [](bspatch_sink* self, const void*, std::int32_t) {
            auto* f = static_cast<failing_sink*>(self->context);
            return ++f->calls == f->fail_at ? -1 : 0;
          }},
         0,
         2};
  sink.sink.context = &sink;
  memory_source source(stream);
  std::uint8_t window[3];
  EXPECT_EQ(bspatch_stream(nullptr, 0, 16, &source.source, &sink.sink, window, 3), -1);
  EXPECT_EQ(source.requests, (requests{8, 8, 8, 3, 3}));
  // No window: refused before any request; nothing to do: 0 at once.
  for (const std::int32_t size : {0, -1}) {
    memory_source none(stream);
    EXPECT_EQ(bspatch_stream(nullptr, 0, 16, &none.source, &sink.sink, window, size), -1);
    EXPECT_EQ(bspatch_stream(nullptr, 0, 0, &none.source, &sink.sink, nullptr, size), 0);
    EXPECT_TRUE(none.requests.empty());
  }
}

TEST(Bspatch, SourceFailingOnItsNthRequestStopsThere) {
  bytes stream;
  append_record(&stream, 4, 2, 3, {0, 1, 2, 3}, {0x58, 0x59});
  append_record(&stream, 4, 0, 99, {0x10, 0x10, 0x10, 0x10});
  // The full run makes ten requests, and the tenth is the insert request of length 0, so a failure
  // there must count as well.
  for (std::size_t n = 1; n <= 10; ++n) {
    const run_result r = run(counting_old(20), 10, stream, n);
    EXPECT_EQ(r.result, -1) << n;
    EXPECT_EQ(r.made.size(), n) << n;
  }
}

TEST(Bspatch, OldPositionsOutsideTheOldImageContributeNothing) {
  const bytes old_data = counting_old(4);  // 01 02 03 04
  struct move_case {
    const char* name;
    std::int64_t first_move;
    bytes expected;  // second record adds 6 bytes of 0x10 starting at old 1 + first_move
  } cases[] = {
      {"below zero", -3, {0x10, 0x10, 0x11, 0x12, 0x13, 0x14}},
      {"past the end", 1, {0x13, 0x14, 0x10, 0x10, 0x10, 0x10}},
      {"far negative, wrapping", INT64_MIN + 1, bytes(6, 0x10)},
      {"far positive", INT64_MAX, bytes(6, 0x10)},
  };
  for (const move_case& c : cases) {
    bytes stream;
    append_record(&stream, 1, 0, c.first_move, {0});
    append_record(&stream, 6, 0, 0, bytes(6, 0x10));
    const run_result r = run(old_data, 7, stream);
    ASSERT_EQ(r.result, 0) << c.name;
    // The first byte comes from old position 0 in every case, so it is left out. With a move of -3
    // the second record starts at old -2: two bytes stay 0x10, then old bytes 1 to 4 are added. A
    // move of 1 starts at old 2, and the last four bytes stay 0x10.
    EXPECT_EQ(bytes(r.image.begin() + 1, r.image.end()), c.expected) << c.name;
  }
}

TEST(Bspatch, WrapsTheOldPositionAroundTwoToTheSixtyFour) {
  // Two moves whose sum overflows a signed 64-bit value land back inside.
  const bytes old_data = counting_old(8);
  bytes stream;
  append_record(&stream, 0, 0, INT64_MAX);
  append_record(&stream, 0, 0, INT64_MAX);
  append_record(&stream, 0, 0, 4);  // INT64_MAX * 2 + 4 == 2 (mod 2^64)
  append_record(&stream, 2, 0, 0, {0, 0});
  const run_result r = run(old_data, 2, stream);
  ASSERT_EQ(r.result, 0);
  // Old position 2 holds 3. The moving records before it produce no output, so they don't complete
  // the image early.
  EXPECT_EQ(r.image, (bytes{3, 4}));
}

TEST(Bspatch, EmptyOldImageKeepsEveryByteAsRead) {
  bytes stream;
  append_record(&stream, 3, 2, -7, {9, 8, 7}, {6, 5});
  const run_result r = run({}, 5, stream);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.image, (bytes{9, 8, 7, 6, 5}));
}

TEST(Bspatch, StopsAtTheRecordThatCompletesTheImage) {
  bytes stream;
  append_record(&stream, 0, 0, 5);  // no progress, only moves
  append_record(&stream, 0, 2, 0, {}, {1, 2});
  append_record(&stream, 0, 9, 0, {}, bytes(9, 3));  // never read
  const run_result r = run({}, 2, stream);
  EXPECT_EQ(r.result, 0);
  // The first record makes no progress but still costs five requests, and the second fills the
  // image. Reading the third would add more.
  EXPECT_EQ(r.made, (requests{8, 8, 8, 0, 0, 8, 8, 8, 0, 2}));
}

TEST(Bspatch, ZeroLengthRecordsRunUntilTheSourceEnds) {
  bytes stream;
  for (int i = 0; i < 1000; ++i) append_record(&stream, 0, 0, 1);
  const run_result r = run(counting_old(4), 1, stream);
  EXPECT_EQ(r.result, -1);
  // Five requests for each of the 1000 records, plus the first control read of the next one, which
  // finds the stream at its end.
  EXPECT_EQ(r.made.size(), 1000u * 5 + 1);
}

// Random record streams, well formed or not, against the plain applier.
TEST(Bspatch, AgreesWithThePlainApplierOnRandomStreams) {
  // The generator's raw output is used with % and no distribution, so a round number names the
  // same case with every standard library.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 3000; ++round) {
    const bytes old_data = [&] {
      bytes b(static_cast<std::size_t>(rng() % 40));
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    }();
    const std::int64_t new_size = static_cast<std::int64_t>(rng() % 48);
    bytes stream;
    const int records = static_cast<int>(rng() % 6);
    for (int k = 0; k < records; ++k) {
      // Lengths run from -2 to 17, so some records break the rules. For a negative length the
      // control field keeps the value while the section is empty.
      const std::int64_t add = static_cast<std::int64_t>(rng() % 20) - 2;
      const std::int64_t insert = static_cast<std::int64_t>(rng() % 20) - 2;
      const std::int64_t move = static_cast<std::int64_t>(rng() % 80) - 40;
      bytes a(static_cast<std::size_t>(add > 0 ? add : 0)),
          i(static_cast<std::size_t>(insert > 0 ? insert : 0));
      for (auto& x : a) x = static_cast<std::uint8_t>(rng());
      for (auto& x : i) x = static_cast<std::uint8_t>(rng());
      append_record(&stream, add, insert, move, a, i);
    }
    // About one stream in four is cut to a strictly shorter length. The empty check comes first
    // because the modulo below would divide by zero.
    if (rng() % 4 == 0 && !stream.empty())
      stream.resize(static_cast<std::size_t>(rng() % stream.size()));
    const reference_result want = reference_apply(old_data, new_size, stream);
    const run_result got = run(old_data, new_size, stream);
    ASSERT_EQ(got.result, want.result) << "round " << round;
    ASSERT_EQ(got.made.size(), want.requests.size()) << "round " << round;
    // The request counts must agree on failure too, but the image is compared only after a
    // success.
    if (want.result == 0) {
      ASSERT_EQ(got.image, want.image) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace packdiff::testing
