// Fuzz target: bspatch on an old image, a new size and a raw record stream,
// against the plain reference applier: the same result, the same bytes on
// success, the same requests in the same order, and no byte written outside
// the new image.
//
// Input: 2 bytes old size, 3 bytes new size (both little-endian, so at most
// 64 KiB and 16 MiB, the new size further capped at 1 MiB), the old image,
// then the record stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "packdiff.h"
#include "reference/memory_io.h"
#include "reference/reference_patch.h"

namespace {

using namespace packdiff::reference;

constexpr std::size_t kGuard = 64;
constexpr std::int64_t kMaxNewSize = std::int64_t{1} << 20;

std::uint8_t guard_byte(std::size_t i) { return static_cast<std::uint8_t>(0xa5 ^ (i * 29)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  packdiff::fuzzing::input_reader in(data, size);
  const auto old_size = static_cast<std::size_t>(in.number(2));
  auto new_size = static_cast<std::int64_t>(in.number(3));
  if (new_size > kMaxNewSize) new_size = kMaxNewSize;
  const std::vector<std::uint8_t> old_data = in.bytes(old_size);
  const std::vector<std::uint8_t> stream = in.rest();

  // The old image in a block of its exact size, so that AddressSanitizer
  // sees any read beyond it; the new image between two guard areas, which
  // must come back unchanged also without a sanitizer.
  auto* old_block = static_cast<std::uint8_t*>(std::malloc(old_data.size() + 1));
  if (!old_data.empty()) std::memcpy(old_block, old_data.data(), old_data.size());
  const auto image_size = static_cast<std::size_t>(new_size);
  std::vector<std::uint8_t> guarded(image_size + 2 * kGuard);
  for (std::size_t i = 0; i < kGuard; ++i) {
    guarded[i] = guard_byte(i);
    guarded[kGuard + image_size + i] = guard_byte(i + 1);
  }
  packdiff::reference::memory_source source(stream);
  const int result = bspatch(old_block, static_cast<std::int64_t>(old_data.size()),
                             guarded.data() + kGuard, new_size, &source.source);
  std::free(old_block);
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (guarded[i] != guard_byte(i) || guarded[kGuard + image_size + i] != guard_byte(i + 1)) {
      std::abort();  // a write outside the new image
    }
  }

  const packdiff::reference::reference_result ref =
      packdiff::reference::reference_apply(old_data, new_size, stream);
  if (result != ref.result) std::abort();
  if (source.requests.size() != ref.requests.size()) std::abort();
  for (std::size_t i = 0; i < ref.requests.size(); ++i) {
    if (source.requests[i] != ref.requests[i]) std::abort();
  }
  if (result == 0 && image_size > 0 &&
      std::memcmp(guarded.data() + kGuard, ref.image.data(), image_size) != 0) {
    std::abort();
  }
  return 0;
}
