// The process's resident set, from /proc/self/statm (its second field, in
// pages).
#include "parallel/diff/lazy_lcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "common/owners.h"

namespace packdiff {

// Yields fallback unchanged when the file cannot be opened or read, or has no digits where the
// count belongs.
std::uint64_t resident_bytes(std::uint64_t fallback) noexcept {
  const unique_fd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fallback;
  char text[128];
  // One byte is held back for the terminator, which stops the scans below.
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return fallback;
  text[got] = '\0';
  const char* p = text;
  while (*p != '\0' && *p != ' ') ++p;  // the total size
  while (*p == ' ') ++p;
  std::uint64_t pages = 0;
  // Tells a count of 0 from a missing one, which yields fallback.
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p, any = true)
    pages = pages * 10 + static_cast<unsigned>(*p - '0');
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!any || page <= 0) return fallback;
  // With 4096-byte pages, 2560 pages give 10485760 bytes.
  return pages * static_cast<std::uint64_t>(page);
}

}  // namespace packdiff
