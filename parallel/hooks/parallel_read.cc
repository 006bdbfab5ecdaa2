#include "parallel/hooks/parallel_read.h"

#include <atomic>
#include <cstddef>

#include "bridge/whole_file.h"
#include "parallel/threads/parallel_for.h"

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
  std::atomic<int> error{0};
};

// Piece k, unless a piece has failed already.
void read_piece(read_job& job, std::int64_t k) noexcept {
  if (job.error.load(std::memory_order_relaxed) != 0) return;
  const std::int64_t begin = k == 0 ? 0 : k * kPiece - job.shift;
  if (begin >= job.size) return;
  const std::int64_t end = (k + 1) * kPiece - job.shift;
  int error = 0;
  if (!pread_fully(job.fd, job.data + static_cast<std::size_t>(begin),
                   (end < job.size ? end : job.size) - begin, begin, &error)) {
    int none = 0;
    job.error.compare_exchange_strong(none, error, std::memory_order_relaxed);
  }
}

}  // namespace

bool parallel_read(int fd, std::uint8_t* data, std::int64_t size, unsigned threads,
                   int* error) noexcept {
  const auto shift = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data) % kPiece);
  read_job job{fd, data, size, shift};
  const std::int64_t pieces = (size + shift) / kPiece + 1;
  parallel_for(static_cast<std::size_t>(pieces), threads,
               [&](std::size_t k) noexcept { read_piece(job, static_cast<std::int64_t>(k)); });
  *error = job.error.load(std::memory_order_relaxed);
  return *error == 0;
}

}  // namespace packdiff
