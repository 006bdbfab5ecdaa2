// Match search for the 32-bit engine.  The probes are those of the plain
// binary search (slot mid = lo + (hi - lo) / 2, lo = mid when the old suffix
// compares below the new rest over the shorter length, hi = mid otherwise),
// so the result is the same, including where it is shorter than the longest
// match; only the work per probe differs:
//
// - Bytes known to agree are skipped.  The suffixes at lo and hi share l_lo
//   and l_hi leading bytes with the new rest; every suffix sorted between
//   them shares min(l_lo, l_hi) bytes too, so a probe compares from there.
//   Each probe measures its suffix's common prefix, which also gives the
//   prefix counts of the two final candidates.
// - Runs of one byte value are stepped over.  Where both sides hold 8 equal
//   bytes of one value, the lengths of the two runs decide at once: equal
//   runs continue the comparison behind them, unequal ones end it at the
//   shorter.  Without this, images with long runs (zero padding) cost a whole
//   run per probe and the scan turns quadratic.
// - Comparisons read 8 bytes at a time.  The probes of one search depend on
//   each other, so memory latency dominates: the entries two levels down and
//   the old bytes of both possible next probes are fetched ahead.
//
// Cost per probe: ceil(log2(old size)) steps, each one suffix-array entry,
// a few words and, on runs, two lookups in the run lists (binary search).
#include "match_search_32.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace packdiff {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;

std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the first differing byte of two different 8-byte words, in
// memory order.
unsigned first_difference(std::uint64_t a, std::uint64_t b) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(a ^ b)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(a ^ b)) / 8;
  }
}

// Number of bytes equal to image.data[pos] from pos on (at least 1).
std::uint64_t find_run(run_image& image, std::uint64_t pos) noexcept {
  const run_list& list = image.runs;
  std::uint64_t scan_limit = image.size - pos;
  if (list.min_length != 0) {
    // Last run starting at or before pos.
    std::size_t lo = 0;
    std::size_t hi = list.count;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (list.runs[mid].start <= pos) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo > 0 && pos < list.runs[lo - 1].end) {
      image.cached_start = list.runs[lo - 1].start;
      image.cached_end = list.runs[lo - 1].end;
      return image.cached_end - pos;
    }
    // Not in a listed run, so the run from pos is shorter than min_length.
    if (list.min_length < scan_limit) scan_limit = list.min_length;
  }
  const std::uint8_t* p = image.data + pos;
  std::uint64_t i = 1;
  while (i < scan_limit && p[i] == p[0]) ++i;
  image.cached_start = pos;
  image.cached_end = pos + i;
  return i;
}

inline std::uint64_t run_length(run_image& image, std::uint64_t pos) noexcept {
  if (image.cached_start <= pos && pos < image.cached_end) return image.cached_end - pos;
  return find_run(image, pos);
}

}  // namespace

run_list list_runs(const std::uint8_t* data, std::uint64_t size, byte_run* out,
                   std::size_t capacity) noexcept {
  for (std::uint64_t min_length = 32; min_length <= (std::uint64_t{1} << 31); min_length *= 2) {
    std::size_t count = 0;
    bool fits = true;
    for (std::uint64_t i = 0; i < size && fits;) {
      std::uint64_t j = i + 1;
      while (j < size && data[j] == data[i]) ++j;
      if (j - i >= min_length) {
        if (count == capacity) {
          fits = false;
        } else {
          out[count++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
        }
      }
      i = j;
    }
    if (fits) return {out, count, static_cast<std::uint32_t>(min_length)};
  }
  return {};
}

namespace {

[[gnu::always_inline]] inline std::uint64_t prefix_runs(run_image& old_image, std::uint64_t a,
                                                       run_image& new_image, std::uint64_t b,
                                                       std::uint64_t count) noexcept {
  const std::uint8_t* x = old_image.data + a;
  const std::uint8_t* y = new_image.data + b;
  std::uint64_t i = 0;
  while (count - i >= 8) {
    const std::uint64_t wx = load64(x + i);
    const std::uint64_t wy = load64(y + i);
    if (wx != wy) return i + first_difference(wx, wy);
    if (wx == std::uint64_t{x[i]} * kEveryByte) {
      const std::uint64_t ra = run_length(old_image, a + i);
      const std::uint64_t rb = run_length(new_image, b + i);
      const std::uint64_t step = ra < rb ? ra : rb;
      if (step >= count - i) return count;
      i += step;
      if (ra != rb) return i;
    } else {
      i += 8;
    }
  }
  while (i < count && x[i] == y[i]) ++i;
  return i;
}

}  // namespace

std::uint64_t common_prefix_runs(run_image& old_image, std::uint64_t a, run_image& new_image,
                                 std::uint64_t b, std::uint64_t count) noexcept {
  return prefix_runs(old_image, a, new_image, b, count);
}

namespace {

// The search itself; kFetchAhead selects the pipeline of fetches.
template <bool kFetchAhead>
match search(const std::uint32_t* suffix_array, run_image& old_image, run_image& new_image,
             std::uint64_t new_pos) noexcept {
  const std::uint64_t old_size = old_image.size;
  const std::uint64_t rest_count = new_image.size - new_pos;
  const std::uint8_t* const rest = new_image.data + new_pos;
  std::uint64_t lo = 0;
  std::uint64_t hi = old_size;
  // Slot 0 holds the empty suffix, which shares nothing.  l_hi stays a lower
  // bound until slot hi has been probed.
  std::uint64_t l_lo = 0;
  std::uint64_t l_hi = 0;
  bool hi_probed = false;
  while (hi - lo >= 2) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint64_t known = l_lo < l_hi ? l_lo : l_hi;
    // A two-stage pipeline down the tree of probes: the entries of the four
    // grandchildren are fetched, and the bytes of the two children, whose
    // entries were fetched one level up.
    if (kFetchAhead && hi - lo >= 4) {
      const std::uint64_t left = lo + (mid - lo) / 2;
      const std::uint64_t right = mid + (hi - mid) / 2;
      __builtin_prefetch(suffix_array + lo + (left - lo) / 2);
      __builtin_prefetch(suffix_array + left + (mid - left) / 2);
      __builtin_prefetch(suffix_array + mid + (right - mid) / 2);
      __builtin_prefetch(suffix_array + right + (hi - right) / 2);
      __builtin_prefetch(old_image.data + suffix_array[left] + known);
      __builtin_prefetch(old_image.data + suffix_array[right] + known);
    }
    const std::uint64_t p = suffix_array[mid];
    const std::uint64_t count = old_size - p < rest_count ? old_size - p : rest_count;
    // Most probes are decided by the first word; the call is for the rest.
    std::uint64_t l = known;
    if (count - known >= 8) {
      const std::uint64_t wx = load64(old_image.data + p + known);
      const std::uint64_t wy = load64(rest + known);
      l += wx != wy ? first_difference(wx, wy)
                    : prefix_runs(old_image, p + known, new_image, new_pos + known,
                                         count - known);
    } else {
      l += prefix_runs(old_image, p + known, new_image, new_pos + known, count - known);
    }
    if (l < count && old_image.data[p + l] < rest[l]) {
      lo = mid;
      l_lo = l;
    } else {
      hi = mid;
      l_hi = l;
      hi_probed = true;
    }
  }
  const std::uint64_t lo_pos = suffix_array[lo];
  const std::uint64_t hi_pos = suffix_array[hi];
  if (!hi_probed) {
    const std::uint64_t count = old_size - hi_pos < rest_count ? old_size - hi_pos : rest_count;
    l_hi = prefix_runs(old_image, hi_pos, new_image, new_pos, count);
  }
  if (l_lo > l_hi) return {static_cast<std::int64_t>(l_lo), static_cast<std::int64_t>(lo_pos)};
  return {static_cast<std::int64_t>(l_hi), static_cast<std::int64_t>(hi_pos)};
}

}  // namespace

match find_match_32(const std::uint32_t* suffix_array, run_image& old_image,
                    run_image& new_image, std::uint64_t new_pos) noexcept {
  // A rest that begins with a run follows nearly the same path as the probes
  // before it, all in cache; fetching ahead would only cost time there.
  const std::uint8_t* const rest = new_image.data + new_pos;
  const bool in_run =
      new_image.size - new_pos >= 8 && load64(rest) == std::uint64_t{rest[0]} * kEveryByte;
  return in_run ? search<false>(suffix_array, old_image, new_image, new_pos)
                : search<true>(suffix_array, old_image, new_image, new_pos);
}

}  // namespace packdiff
