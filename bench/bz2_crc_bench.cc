// Times the bzip2 block CRC by the table alone and by the path the decoder
// takes (carry-less multiply from kFoldFrom bytes where the processor has
// it), over 1 MiB cut into pieces of each size given, and checks that both
// give the bitwise register.  Each figure is the best of seven runs.
//
//   bz2_crc_bench [PIECE_BYTES...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "parallel/bz2/block_crc.h"
#include "reference/bitwise_crc.h"

namespace {

using packdiff::bz2_crc_update;
using packdiff::bz2_crc_detail::table_update;

template <typename Update>
double best_seconds(const std::vector<std::uint8_t>& data, std::size_t piece, Update update,
                    std::uint32_t* crc) {
  double best = 1e30;
  for (int run = 0; run < 7; ++run) {
    std::uint32_t c = 0xFFFFFFFFu;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at + piece <= data.size(); at += piece)
      c = update(c, data.data() + at, piece);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
    *crc = c;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> pieces;
  for (int i = 1; i < argc; ++i) pieces.push_back(std::strtoul(argv[i], nullptr, 10));
  if (pieces.empty()) pieces = {16, 32, 63, 64, 100, 128, 512, 4096, 65536};
  std::vector<std::uint8_t> data(std::size_t{1} << 20);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  std::printf("carry-less multiply: %s\n", packdiff::bz2_crc_detail::can_fold() ? "yes" : "no");
  for (const std::size_t piece : pieces) {
    if (piece == 0 || piece > data.size()) continue;
    std::uint32_t by_table = 0, by_update = 0;
    const double t = best_seconds(data, piece, table_update, &by_table);
    const double u = best_seconds(data, piece, bz2_crc_update, &by_update);
    std::uint32_t want = 0xFFFFFFFFu;
    for (std::size_t at = 0; at + piece <= data.size(); at += piece)
      want = packdiff::reference::bz2_bitwise_crc(want, data.data() + at, piece);
    const double bytes = static_cast<double>(data.size() / piece * piece);
    std::printf("piece %6zu  table %6.2f GB/s  decoder's %6.2f GB/s  ratio %.2f%s\n", piece,
                bytes / t / 1e9, bytes / u / 1e9, u / t,
                by_table == want && by_update == want ? "" : "  WRONG");
  }
  return 0;
}
