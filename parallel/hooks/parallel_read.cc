#include "parallel/hooks/parallel_read.h"

#include <atomic>
#include <cstddef>

#include "bridge/whole_file.h"
#include "parallel/threads/thread_group.h"

namespace packdiff {
namespace {

// Pieces end where the buffer's huge pages do, so that each page is faulted
// in by one thread.
constexpr std::int64_t kPiece = std::int64_t{2} << 20;

struct read_job {
  int fd;
  std::uint8_t* data;
  std::int64_t size;
  std::int64_t shift;  // how far the buffer starts into its first page
  std::atomic<std::int64_t> next{0};
  std::atomic<int> error{0};
};

void read_pieces(void* context) noexcept {
  auto& job = *static_cast<read_job*>(context);
  while (job.error.load(std::memory_order_relaxed) == 0) {
    const std::int64_t k = job.next.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t begin = k == 0 ? 0 : k * kPiece - job.shift;
    if (begin >= job.size) return;
    const std::int64_t end = (k + 1) * kPiece - job.shift;
    int error = 0;
    if (!pread_fully(job.fd, job.data + static_cast<std::size_t>(begin),
                     (end < job.size ? end : job.size) - begin, begin, &error)) {
      int none = 0;
      job.error.compare_exchange_strong(none, error, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

bool parallel_read(int fd, std::uint8_t* data, std::int64_t size, unsigned threads,
                   int* error) noexcept {
  const auto shift = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data) % kPiece);
  read_job job{fd, data, size, shift};
  const std::int64_t pieces = (size + shift) / kPiece + 1;
  const unsigned wanted = static_cast<unsigned>(pieces < threads ? pieces : threads);
  {
    thread_group helpers;
    if (wanted > 1) helpers.start(wanted - 1, read_pieces, &job);
    read_pieces(&job);
  }
  *error = job.error.load(std::memory_order_relaxed);
  return *error == 0;
}

}  // namespace packdiff
