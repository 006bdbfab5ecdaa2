// Harness: generated inputs for the engine tests, the same on every host
// (random counts are taken in 64 bits, then narrowed).
#ifndef PACKDIFF_REFERENCE_GENERATED_INPUTS_H
#define PACKDIFF_REFERENCE_GENERATED_INPUTS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace packdiff::reference {

// A random count below n.
std::size_t below(std::mt19937_64& rng, std::size_t n);

// size bytes drawn from 0 .. alphabet-1.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t size, unsigned alphabet);

// size bytes repeating unit.
std::vector<std::uint8_t> periodic(std::size_t size, const std::string& unit);

// b with `edits` substitutions, short insertions and deletions, and inserted
// runs of 0x00 or 0xff (100 to 3099 bytes), at random places.
std::vector<std::uint8_t> edited(std::mt19937_64& rng, std::vector<std::uint8_t> b, int edits);

// The parts one after another.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

// The first n bytes of the Fibonacci word over 'a' and 'b', and of the
// Thue-Morse word over 0 and 1: texts with many long repeats and no period.
std::vector<std::uint8_t> fibonacci_word(std::size_t n);
std::vector<std::uint8_t> thue_morse_word(std::size_t n);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_GENERATED_INPUTS_H
