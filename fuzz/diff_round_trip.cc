// Fuzz target: diff then patch.  Each engine's record stream must equal the
// plain reference engine's, and applying it to the old image must give the
// new image back.  A faster engine joins by adding a row to kEngines.
//
// Input: 2 bytes (little-endian) say where the old image ends, the rest is
// split there into the old and the new image.  Inputs above 8 KiB are
// skipped: the reference engine is quadratic.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "memory_io.h"
#include "packdiff.h"
#include "reference_diff.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct engine {
  const char* name;
  // Writes the record stream for the pair into *out; 0 on success.
  int (*make)(const bytes& old_data, const bytes& new_data, bytes* out);
};

const engine kEngines[] = {
    {"bsdiff", packdiff::testing::make_records},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  packdiff::fuzzing::input_reader in(data, size);
  const auto split = static_cast<std::size_t>(in.number(2));
  const bytes old_data = in.bytes(split);
  const bytes new_data = in.rest();

  const bytes expected = packdiff::testing::reference_diff(old_data, new_data);
  for (const engine& e : kEngines) {
    bytes records;
    if (e.make(old_data, new_data, &records) != 0) std::abort();
    if (records != expected) std::abort();
    bytes rebuilt;
    if (packdiff::testing::apply_records(old_data, static_cast<std::int64_t>(new_data.size()),
                                         records, &rebuilt) != 0) {
      std::abort();
    }
    if (rebuilt != new_data) std::abort();
  }
  return 0;
}
