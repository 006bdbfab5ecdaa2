// Catches a suffix sort that orders wrongly, departs from the plain recursive refinement at any
// stage, or overflows a small stack.
#include "reference/doubling_sort.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference/reference_engine.h"

namespace packdiff::testing {
namespace {

using namespace packdiff::reference;

using bytes = std::vector<std::uint8_t>;
using entries = std::vector<std::int64_t>;

// Runs the library's sort and keeps both arrays at every stage, in the same
// form as the reference's stages.
std::vector<reference_sort_stage> library_stages(const bytes& old_data) {
  struct collector {
    std::size_t count;
    std::vector<reference_sort_stage> stages;
  } seen{old_data.size() + 1, {}};
  // One entry more than there are bytes, because the empty suffix is sorted too.
  entries suffix_array(seen.count);
  entries group_array(seen.count);
  const sort_observer observer{
      &seen, [](void* context, sort_stage, std::int64_t depth, const std::int64_t* sa,
                const std::int64_t* ga) {
        auto* out = static_cast<collector*>(context);
        // The arrays are copied at each call because the sort goes on changing them in place.
        // Their length is not passed to the observer, so it travels in the context.
        out->stages.push_back({depth, entries(sa, sa + out->count), entries(ga, ga + out->count)});
      }};
  sort_suffixes(suffix_array.data(), group_array.data(), old_data.data(),
                static_cast<std::int64_t>(old_data.size()), &observer);
  // The explicit move is needed: stages is a member of a local and not a local itself, so a plain
  // return would copy every stored array.
  return std::move(seen.stages);
}

// Three stages are not passes: the two at depth 0 before the first pass and the final order.
// Banana has six stages, so it has three passes, at depths 1, 2 and 4.
std::int64_t pass_count(const std::vector<reference_sort_stage>& stages) {
  return static_cast<std::int64_t>(stages.size()) - 3;
}

void expect_same_stages(const bytes& old_data, const std::string& label) {
  const std::vector<reference_sort_stage> got = library_stages(old_data);
  const std::vector<reference_sort_stage> want = reference_sort(old_data, true).stages;
  // Must stop here on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].depth, want[i].depth) << label << " stage " << i;
    ASSERT_EQ(got[i].suffix_array, want[i].suffix_array) << label << " stage " << i;
    ASSERT_EQ(got[i].group_array, want[i].group_array) << label << " stage " << i;
  }
}

bytes text(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

TEST(DoublingSort, BananaStageByStage) {
  const std::vector<reference_sort_stage> stages = library_stages(text("banana"));
  // Group numbers are the last slot of a group: at first suffixes 1, 3 and 5 share slots 1 to 3,
  // so each has group 3. A negative entry marks a sorted run starting at that slot, so -3 at slot
  // 4 covers slots 4 to 6 and -7 covers everything, which ends the passes. The last stage rebuilds
  // the order from the groups: suffix 6 has group 0 and goes to slot 0.
  const std::vector<reference_sort_stage> want = {
      {0, {6, 1, 3, 5, 0, 2, 4}, {4, 3, 6, 3, 6, 3, 0}},
      {0, {-1, 1, 3, 5, -1, 2, 4}, {4, 3, 6, 3, 6, 3, 0}},
      {1, {-1, -1, 3, 1, -1, -1, -1}, {4, 3, 6, 3, 5, 1, 0}},
      {2, {-2, -1, -1, -1, -3, -1, -1}, {4, 3, 6, 2, 5, 1, 0}},
      {4, {-7, -1, -1, -1, -3, -1, -1}, {4, 3, 6, 2, 5, 1, 0}},
      {0, {6, 5, 3, 1, 0, 4, 2}, {4, 3, 6, 2, 5, 1, 0}},
  };
  ASSERT_EQ(stages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(stages[i].depth, want[i].depth) << "stage " << i;
    EXPECT_EQ(stages[i].suffix_array, want[i].suffix_array) << "stage " << i;
    EXPECT_EQ(stages[i].group_array, want[i].group_array) << "stage " << i;
  }
}

TEST(DoublingSort, EdgeCasesGiveOrderAndPassCount) {
  struct edge_case {
    const char* name;
    bytes old_data;
    std::int64_t passes;
    entries order;  // empty: n, n-1, ..., 0
  };
  bytes ascending(256);
  for (std::size_t i = 0; i < 256; ++i) ascending[i] = static_cast<std::uint8_t>(i);
  // The empty suffix, 256, sorts before all others, even before the one that starts with byte 0.
  entries ascending_order = {256};
  for (std::int64_t i = 0; i < 256; ++i) ascending_order.push_back(i);
  // Dropping the zero byte lowers the expected passes from 2 to 1, just as the one-byte cases
  // expect 2 for a zero and 1 for "x".
  const bytes no_zero(ascending.begin() + 1, ascending.end());
  entries no_zero_order = {255};
  for (std::int64_t i = 0; i < 255; ++i) no_zero_order.push_back(i);

  const std::vector<edge_case> cases = {
      {"empty", {}, 0, {0}},
      {"one byte", text("x"), 1, {1, 0}},
      {"one zero byte settled by the first pass", {0}, 2, {1, 0}},
      {"prefix suffix first", text("aa"), 2, {2, 1, 0}},
      {"aaaa ordered by the first pass", text("aaaa"), 2, {}},
      {"banana", text("banana"), 3, {6, 5, 3, 1, 0, 4, 2}},
      {"bytes compare unsigned", {0x80, 0x7f}, 1, {2, 1, 0}},
      {"all 256 values", ascending, 2, ascending_order},
      {"values 1 to 255", no_zero, 1, no_zero_order},
      {"16 equal bytes partitioned", bytes(16, 'z'), 3, {}},
      {"17 equal bytes", bytes(17, 'z'), 4, {}},
  };
  for (const edge_case& c : cases) {
    const std::vector<reference_sort_stage> stages = library_stages(c.old_data);
    entries order = c.order;
    if (order.empty()) {
      // In a run of equal bytes each shorter suffix is a prefix of the longer ones and sorts
      // first, so the order counts down. p is signed so that the loop can end below zero.
      for (auto p = static_cast<std::int64_t>(c.old_data.size()); p >= 0; --p) order.push_back(p);
    }
    EXPECT_EQ(pass_count(stages), c.passes) << c.name;
    EXPECT_EQ(stages.back().suffix_array, order) << c.name;
    entries ranks(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
      // At the end the group array must be the inverse of the order: banana's 6, 5, 3, 1, 0, 4, 2
      // gives suffix 0 rank 4 and suffix 6 rank 0.
      ranks[static_cast<std::size_t>(order[r])] = static_cast<std::int64_t>(r);
    }
    EXPECT_EQ(stages.back().group_array, ranks) << c.name;
  }
}

// Old images of many shapes: random over small and large alphabets, runs,
// periodic strings with and without noise.
bytes generated(std::mt19937& rng, int shape, std::size_t size) {
  bytes out(size);
  auto byte_below = [&](unsigned bound) {
    // bound must be at least 1; 256 gives the full byte range.
    return static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, bound - 1)(rng));
  };
  const unsigned period = 1 + byte_below(9);
  for (std::size_t i = 0; i < size; ++i) {
    switch (shape) {
      case 0:
        out[i] = byte_below(2);
        break;
      case 1:
        out[i] = byte_below(4);
        break;
      case 2:
        out[i] = byte_below(256);
        break;
      case 3:
        // Repeats the previous byte except about once in 40, which makes long runs. The test for i
        // == 0 comes first and keeps out[i - 1] from reading before the start.
        out[i] = i == 0 || byte_below(40) == 0 ? byte_below(3) : out[i - 1];
        break;
      case 4:
        out[i] = static_cast<std::uint8_t>('a' + i % period);
        break;
      default:
        out[i] = byte_below(64) == 0 ? byte_below(256) : static_cast<std::uint8_t>(i % period);
        break;
    }
  }
  return out;
}

TEST(DoublingSort, MatchesNaiveSortAndPlainRecursionOnGeneratedInputs) {
  std::mt19937 rng(12345);
  for (int shape = 0; shape < 6; ++shape) {
    for (int round = 0; round < 25; ++round) {
      // The first 20 rounds stay at 64 bytes or fewer, and the last five go up to 1500.
      const std::size_t size =
          std::uniform_int_distribution<std::size_t>(0, round < 20 ? 64 : 1500)(rng);
      const bytes old_data = generated(rng, shape, size);
      const std::string label = "shape " + std::to_string(shape) + " size " + std::to_string(size);
      // This checks the final order against a separate naive sort; expect_same_stages then checks
      // every step on the way against plain recursion.
      EXPECT_EQ(library_stages(old_data).back().suffix_array, naive_suffix_array(old_data))
          << label;
      expect_same_stages(old_data, label);
    }
  }
}

// An old image made of blocks A B_i: A = bytes 1 2 3 4 occurs only at block
// starts, so the group of suffixes beginning with A keeps block order until
// the pass with h = 4, where its keys are the ranks of the B_i.  The B_i are
// chosen so that each partition's middle slot holds the largest key of the
// group (or, when with_greater, the second largest with the largest in the
// last slot): the lesser part is nearly the whole group at every level, and
// plain recursion nests once per partition.
bytes unbalanced_partitions(std::size_t blocks, bool with_greater) {
  // slot_item[s] is the block now in slot s. The loop plays the partitions forward and gives ranks
  // to whichever blocks reach the pivot slots, so the sort should meet them there.
  std::vector<std::size_t> slot_item(blocks);
  for (std::size_t i = 0; i < blocks; ++i) slot_item[i] = i;
  std::vector<std::size_t> rank(blocks);
  std::size_t top = blocks;
  std::size_t length = blocks;
  bool greater_turn = false;
  // Ranks are handed out from the top down, one or two per round, and the part still open shrinks
  // by as many slots. With 17 blocks and no greater turns, block 8 gets rank 16, block 16 moves to
  // slot 8 and gets 15, and the loop stops at length 15.
  while (length >= 16) {
    const std::size_t mid = length / 2;
    if (with_greater && greater_turn) {
      rank[slot_item[length - 1]] = --top;
      rank[slot_item[mid]] = --top;
      // The last slot already holds the largest key, so the pivot goes just before it and both
      // slots leave the open part.
      std::swap(slot_item[mid], slot_item[length - 2]);
      length -= 2;
    } else {
      rank[slot_item[mid]] = --top;
      std::swap(slot_item[mid], slot_item[length - 1]);
      length -= 1;
    }
    greater_turn = !greater_turn;
  }
  // Here top equals length, so the blocks left take exactly the unused ranks 0 to length - 1 and
  // every rank is used once.
  for (std::size_t i = 0; i < length; ++i) rank[slot_item[i]] = i;

  bytes out;
  for (std::size_t i = 0; i < blocks; ++i) {
    out.insert(out.end(), {1, 2, 3, 4});
    // The rank is written as two base-251 digits, the high one first, so byte order follows rank
    // order. Adding 5 keeps both in 5 to 255, clear of the marker bytes 1 to 4. Rank 600 becomes 7
    // and 103. This holds for up to 63001 blocks.
    out.push_back(static_cast<std::uint8_t>(5 + rank[i] / 251));
    out.push_back(static_cast<std::uint8_t>(5 + rank[i] % 251));
  }
  return out;
}

struct small_stack_job {
  const bytes* old_data;
  entries suffix_array;
  entries group_array;
};

void* sort_on_thread(void* arg) {
  auto* job = static_cast<small_stack_job*>(arg);
  // The arrays live on the heap, so the small stack carries little besides the sort's own frames.
  job->suffix_array.resize(job->old_data->size() + 1);
  job->group_array.resize(job->old_data->size() + 1);
  sort_suffixes(job->suffix_array.data(), job->group_array.data(), job->old_data->data(),
                static_cast<std::int64_t>(job->old_data->size()));
  return nullptr;
}

TEST(DoublingSort, UnbalancedPartitionsFitA128KiBStack) {
  struct stack_case {
    const char* name;
    bytes old_data;
    std::int64_t min_nesting;  // of plain recursion, to show the input is hostile
  };
  const std::vector<stack_case> cases = {
      {"pivot always largest", unbalanced_partitions(5000, false), 4900},
      {"pivot largest or second largest", unbalanced_partitions(5000, true), 3000},
      {"one long run", bytes(40000, 'a'), 1},
  };
  for (const auto& [name, old_data, min_nesting] : cases) {
    const reference_sort_result want = reference_sort(old_data, false);
    // Shows first that plain recursion really nests this deep, so that the small stack is a real
    // test. The false variant removes one slot per round, the true one 1 and 2 in turn, hence the
    // lower floor.
    EXPECT_GE(want.max_nesting, min_nesting) << name;
    small_stack_job job{&old_data, {}, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // In 128 KiB, 4900 nested calls would have about 26 bytes each, so a sort that nests once per
    // partition cannot fit. An overflow would crash the whole test program and not just fail a
    // check.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, sort_on_thread, &job), 0);
    // The join must come before the arrays are read, because the other thread fills job.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.suffix_array, want.stages.back().suffix_array) << name;
    EXPECT_EQ(job.group_array, want.stages.back().group_array) << name;
    expect_same_stages(old_data, name);
  }
}

}  // namespace
}  // namespace packdiff::testing
