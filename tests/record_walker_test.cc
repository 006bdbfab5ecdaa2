// Catches a record walker that accepts a stream breaking a length rule, rejects a valid one, or
// loses its place when the stream arrives in pieces of any size.
#include "patch/record_walker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference/patch_writer.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

// One record's three control values, signed so that a case can hold a negative length; move is
// applied to the old position after the add length has been.
struct record {
  std::int64_t add;
  std::int64_t insert;
  std::int64_t move;
};

// Each length is also used as the size of its section, so the records given here must have no
// negative length. The fill values 1 and 2 only tell add bytes from insert bytes.
bytes stream_of(const std::vector<record>& records) {
  bytes s;
  for (const record& r : records) {
    append_record(&s, r.add, r.insert, r.move, bytes(static_cast<std::size_t>(r.add), 1),
                  bytes(static_cast<std::size_t>(r.insert), 2));
  }
  return s;
}

// Feeds the stream in pieces of the given size; returns the covered count
// reported per record and the final part.
std::pair<std::vector<std::int64_t>, record_part> follow(std::int64_t new_size, const bytes& s,
                                                         std::size_t piece) {
  // One follower for the whole stream: its place within a field or section has to survive from one
  // feed to the next.
  stream_follower follower(new_size);
  std::vector<std::int64_t> covered;
  for (std::size_t at = 0; at < s.size(); at += piece) {
    const std::size_t n = s.size() - at < piece ? s.size() - at : piece;
    follower.feed(s.data() + at, n, [&](const record_walker& w) {
      // Relies on new_pos still standing at the record's start when the callback runs, so the sum
      // is where the record ends in the new image.
      covered.push_back(w.new_pos() + w.add_length() + w.insert_length());
    });
  }
  return {covered, follower.walker().next()};
}

TEST(RecordWalker, FollowsStreamsInPiecesOfAnySize) {
  const std::vector<record> records = {{5, 3, -2}, {0, 0, 0}, {0, 4, 100}, {10, 0, -7}, {1, 1, 0}};
  const bytes s = stream_of(records);
  // Running sums of add and insert: 5 + 3 = 8, the empty record stays at 8, then + 4 = 12, + 10 =
  // 22 and + 2 = 24, the new size passed to follow.
  const std::vector<std::int64_t> want = {8, 8, 12, 22, 24};
  // From single bytes, which split every 8-byte field, up to the whole stream in one feed.
  for (std::size_t piece = 1; piece <= s.size(); ++piece) {
    const auto [covered, last] = follow(24, s, piece);
    EXPECT_EQ(covered, want) << "piece " << piece;
    EXPECT_EQ(last, record_part::complete) << "piece " << piece;
  }
}

TEST(RecordWalker, LengthRules) {
  struct rule_case {
    const char* name;
    std::int64_t new_size;
    std::vector<record> records;
    record_part last;
    // A record that breaks a rule is counted too, so the invalid cases expect 1. A record after
    // the completing one is not, though its bytes are in the stream.
    std::int64_t records_taken;
  };
  const std::vector<rule_case> cases = {
      {"exact cover", 9, {{4, 5, 0}}, record_part::complete, 1},
      {"stops at the completing record", 4, {{4, 0, 0}, {1, 1, 1}}, record_part::complete, 1},
      {"short of the new size", 10, {{4, 5, 0}}, record_part::add_length, 1},
      {"negative add", 10, {{-1, 5, 0}}, record_part::invalid, 1},
      {"negative insert", 10, {{1, -5, 0}}, record_part::invalid, 1},
      {"add over 2^31 - 1", 10, {{2147483648, 0, 0}}, record_part::invalid, 1},
      {"add past the new size", 10, {{11, 0, 0}}, record_part::invalid, 1},
      {"insert past the new size", 10, {{6, 5, 0}}, record_part::invalid, 1},
      {"zero-length records", 2, {{0, 0, 5}, {0, 0, -5}, {1, 1, 0}}, record_part::complete, 3},
  };
  for (const rule_case& c : cases) {
    bytes s;
    for (const record& r : c.records) {
      // Sections only as long as the stream needs to reach each check.
      const std::size_t add =
          r.add > 0 && r.add <= c.new_size ? static_cast<std::size_t>(r.add) : 0;
      // Each length is tested alone, not the sum: {6, 5} with new size 10 still gets 11 section
      // bytes, while 2147483648 gets none instead of 2 GiB.
      const std::size_t insert =
          r.insert > 0 && r.insert <= c.new_size ? static_cast<std::size_t>(r.insert) : 0;
      append_record(&s, r.add, r.insert, r.move, bytes(add, 1), bytes(insert, 2));
    }
    stream_follower follower(c.new_size);
    follower.feed(s.data(), s.size(), [](const record_walker&) {});
    EXPECT_EQ(follower.walker().next(), c.last) << c.name;
    EXPECT_EQ(follower.walker().records(), c.records_taken) << c.name;
  }
}

TEST(RecordWalker, OldPositionMovesAndWraps) {
  // Six is the total of both records below, 2 + 1 + 3 + 0, so the walker completes exactly at the
  // end of the stream.
  record_walker w(6);
  EXPECT_EQ(w.next(), record_part::add_length);
  const bytes s = stream_of({{2, 1, -5}, {3, 0, 0}});
  std::size_t at = 0;
  std::vector<std::uint64_t> add_old_positions;
  // Drives the walker by hand, handing over fields and skipping sections. Stopping on invalid as
  // well lets a wrongly refused stream fail the check after the loop.
  while (w.next() != record_part::complete && w.next() != record_part::invalid) {
    // Read before take_section, while the position is still that of the section's first byte.
    if (w.next() == record_part::add) add_old_positions.push_back(w.old_pos());
    if (w.next() == record_part::add || w.next() == record_part::insert) {
      at += static_cast<std::size_t>(w.length());
      w.take_section();
    } else {
      w.take_field(s.data() + at);
      at += 8;
    }
  }
  EXPECT_EQ(w.next(), record_part::complete);
  // 0, then 0 + 2 - 5 modulo 2^64.
  EXPECT_EQ(add_old_positions, (std::vector<std::uint64_t>{0, 0 - std::uint64_t{3}}));
  // With nothing to cover, the walker is complete before it takes a single field, and a negative
  // size counts as nothing.
  EXPECT_EQ(record_walker(0).next(), record_part::complete);
  EXPECT_EQ(record_walker(-4).next(), record_part::complete);
}

}  // namespace
}  // namespace packdiff::testing
