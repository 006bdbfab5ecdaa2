// The diff engine of the command-line tool on several threads: the same
// record stream as bsdiff, written to the sink in the same write calls.
#ifndef PACKDIFF_PARALLEL_DIFF_PARALLEL_DIFF_H
#define PACKDIFF_PARALLEL_DIFF_PARALLEL_DIFF_H

#include <cstdint>

#include "packdiff.h"
#include "parallel/diff/parallel_scan.h"

namespace packdiff {

// bsdiff(old_data, old_size, new_data, new_size, sink) on up to `threads`
// threads: the same sink->write calls with the same bytes, and the same
// result.  Its working memory comes from malloc, not from the sink: only
// sink->write is called.  With threads <= 1, or an old image too large for
// 32-bit entries, it is bsdiff itself (which does use sink->alloc and
// sink->dealloc).  layout, when not null, sets how the scan is cut (tests).
// lcp_budget_per_byte: how many bytes a thread's comparisons may read,
// per byte of both images, before the searches take the prefix lengths of
// the old suffixes (lazy_lcp.h); 0: from the first search (tests).
// lcp_memory_limit: the bytes the process may hold once those are built;
// 0 is the diff's bound, 10 x old + 2 x new + 64 MiB (tests: 1 refuses
// them always).
// No thread outlives the call.
inline constexpr std::uint64_t kLcpBudgetPerByte = 64;
int parallel_bsdiff(const std::uint8_t* old_data, std::int64_t old_size,
                    const std::uint8_t* new_data, std::int64_t new_size, bsdiff_sink* sink,
                    unsigned threads, const scan_layout* layout = nullptr,
                    std::uint64_t lcp_budget_per_byte = kLcpBudgetPerByte,
                    std::uint64_t lcp_memory_limit = 0) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_DIFF_PARALLEL_DIFF_H
