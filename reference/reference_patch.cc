/*
 * Replays a record stream against the old image. Each turn reads three integers, adds old bytes to
 * the add section, copies the insert section and moves the old position, until the new image is
 * exactly full. All reads pass through one cursor that logs their lengths, so the order of checks
 * and reads shows in the result.
 */
#include "reference/reference_patch.h"

namespace packdiff::reference {
namespace {

struct reader {
  const std::vector<std::uint8_t>& stream;
  std::size_t at = 0;
  std::vector<std::int64_t>* requests;

  bool take(std::int64_t length, std::vector<std::uint8_t>* out) {
    // Logged before the check, so a read that fails is in the list as well.
    requests->push_back(length);
    if (length < 0 || static_cast<std::uint64_t>(length) > stream.size() - at) return false;
    out->assign(
        stream.begin() + static_cast<std::ptrdiff_t>(at),
        stream.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
    return true;
  }

  bool integer(std::int64_t* value) {
    std::vector<std::uint8_t> b;
    if (!take(8, &b)) return false;
    // Sign-magnitude, little-endian magnitude, sign in the top bit.
    std::uint64_t magnitude = 0;
    for (int k = 7; k >= 0; --k) {
      const std::uint8_t byte =
          k == 7 ? static_cast<std::uint8_t>(b[7] & 0x7f) : b[static_cast<std::size_t>(k)];
      // With the sign bit masked off, the magnitude is at most 2^63 - 1, so the negation below
      // cannot overflow; a set sign with magnitude 0 gives 0.
      magnitude = magnitude * 256 + byte;
    }
    const auto m = static_cast<std::int64_t>(magnitude);
    *value = (b[7] & 0x80) != 0 ? -m : m;
    return true;
  }
};

}  // namespace

reference_result reference_apply(const std::vector<std::uint8_t>& old_data, std::int64_t new_size,
                                 const std::vector<std::uint8_t>& stream) {
  reference_result r;
  // Gives result 0 and an empty image without a single read.
  if (new_size <= 0) return r;
  reader in{stream, 0, &r.requests};
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  std::vector<std::uint8_t> image(static_cast<std::size_t>(new_size), 0);
  std::int64_t new_pos = 0;
  std::uint64_t old_pos = 0;  // wraps modulo 2^64
  const std::int64_t max_section = 2147483647;
  for (;;) {
    std::int64_t add = 0, insert = 0, move = 0;
    if (!in.integer(&add) || !in.integer(&insert) || !in.integer(&move)) {
      r.result = -1;
      return r;
    }
    // insert is compared with the remaining room only after the add section was read, so an
    // oversized insert still logs that read.
    if (add < 0 || add > max_section || insert < 0 || insert > max_section ||
        add > new_size - new_pos) {
      r.result = -1;
      return r;
    }
    std::vector<std::uint8_t> section;
    if (!in.take(add, &section)) {
      r.result = -1;
      return r;
    }
    for (std::int64_t i = 0; i < add; ++i) {
      const auto j = static_cast<std::int64_t>(old_pos + static_cast<std::uint64_t>(i));
      std::uint8_t byte = section[static_cast<std::size_t>(i)];
      // Outside the old image nothing is added and the section byte stands as it is.
      if (j >= 0 && j < old_size)
        byte = static_cast<std::uint8_t>(byte + old_data[static_cast<std::size_t>(j)]);
      image[static_cast<std::size_t>(new_pos + i)] = byte;
    }
    new_pos += add;
    old_pos += static_cast<std::uint64_t>(add);
    if (insert > new_size - new_pos) {
      r.result = -1;
      return r;
    }
    if (!in.take(insert, &section)) {
      r.result = -1;
      return r;
    }
    for (std::int64_t i = 0; i < insert; ++i) {
      image[static_cast<std::size_t>(new_pos + i)] = section[static_cast<std::size_t>(i)];
    }
    new_pos += insert;
    // A full image ends the work before the move is applied, so the last record's move has no
    // effect and further stream bytes stay unread. A record with both lengths 0 still uses up 24
    // bytes, so the loop ends at the latest with the stream.
    if (new_pos == new_size) {
      r.image = std::move(image);
      return r;
    }
    old_pos += static_cast<std::uint64_t>(move);
  }
}

}  // namespace packdiff::reference
