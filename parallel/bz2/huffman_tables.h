// The Huffman coding of a bzip2 block as libbz2's compressor (block size 9)
// chooses it: how many tables, which table codes each group of 50 symbols,
// every table's code lengths and codes.
#ifndef PACKDIFF_PARALLEL_BZ2_HUFFMAN_TABLES_H
#define PACKDIFF_PARALLEL_BZ2_HUFFMAN_TABLES_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

inline constexpr unsigned kBz2MaxAlphabet = 258;  // 256 ranks, two run symbols, end of block
inline constexpr unsigned kBz2MaxTables = 6;
inline constexpr unsigned kBz2GroupSize = 50;
inline constexpr unsigned kBz2MaxCodeLength = 17;

struct bz2_tables {
  unsigned count = 0;  // 2 .. 6
  std::uint8_t length[kBz2MaxTables][kBz2MaxAlphabet];
  std::uint32_t code[kBz2MaxTables][kBz2MaxAlphabet];
};

// Chooses the tables for symbols[0 .. count-1] (count >= 1, every symbol
// below alphabet, frequency[s] the number of times s occurs) and writes the
// table of each group of 50 symbols, in order, to selectors[0 ..
// ceil(count / 50) - 1].
void choose_bz2_tables(const std::uint16_t* symbols, std::size_t count,
                       const std::uint32_t* frequency, unsigned alphabet, bz2_tables* tables,
                       std::uint8_t* selectors) noexcept;

// Code lengths of at most max_length bits for the given frequencies, built
// the way libbz2 builds them: a Huffman tree over the frequencies (0 taken
// as 1) whose merges break ties by depth, and while a code is too long,
// every frequency f replaced by 1 + f / 2 and the tree built again.
void make_bz2_code_lengths(std::uint8_t* length, const std::uint32_t* frequency, unsigned alphabet,
                           unsigned max_length) noexcept;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_BZ2_HUFFMAN_TABLES_H
