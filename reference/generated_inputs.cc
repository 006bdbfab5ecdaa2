/*
 * Builds test texts, some from a generator the caller passes in and the others from their
 * arguments alone. The random ones advance that generator, so a result depends on the draws made
 * before it. Edits apply one after another, each to the outcome of the last.
 */
#include "reference/generated_inputs.h"

#include <algorithm>

namespace packdiff::reference {

// n must be at least 1, as it is the divisor.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
  return static_cast<std::size_t>(rng() % n);
}

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t size, unsigned alphabet) {
  std::vector<std::uint8_t> b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

std::vector<std::uint8_t> periodic(std::size_t size, const std::string& unit) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return b;
}

std::vector<std::uint8_t> edited(std::mt19937_64& rng, std::vector<std::uint8_t> b, int edits) {
  for (int e = 0; e < edits; ++e) {
    // Drawn afresh because the size changes with each edit. An empty vector uses position 0, where
    // inserting works and erasing removes nothing.
    const std::size_t at = b.empty() ? 0 : below(rng, b.size());
    switch (rng() % 4) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + below(rng, 40),
                 static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        // The end is clipped: at 8 of 10 bytes, a draw of 5 removes only two.
        b.erase(
            b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + below(rng, 40))));
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 100 + below(rng, 3000),
                 below(rng, 2) == 0 ? 0 : 0xFF);
        break;
    }
  }
  return b;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const std::vector<std::uint8_t>& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::uint8_t> fibonacci_word(std::size_t n) {
  std::string shorter = "b";
  std::string word = "a";
  // Grows a, ab, aba, abaab, each word followed by its predecessor, until n bytes can be cut from
  // the front.
  while (word.size() < n) {
    std::string next = word + shorter;
    shorter = word;
    word = next;
  }
  return std::vector<std::uint8_t>(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::uint8_t> thue_morse_word(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The parity of the one bits in i: 0, 1, 1, 0 for i from 0 to 3.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(__builtin_popcountll(i) & 1);
  return b;
}

}  // namespace packdiff::reference
