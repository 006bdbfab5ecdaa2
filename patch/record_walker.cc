/*
 * Runs the record stream as a state machine: next_ names the awaited part, and take_field or
 * take_section advances it once the caller has read that part. A take call must match the kind of
 * part next() reports; one of the other kind changes nothing. No call leaves the complete or
 * invalid state.
 */
#include "patch/record_walker.h"

#include "format/patch_format.h"

namespace packdiff {

record_walker::record_walker(std::int64_t new_size) noexcept
    : new_size_(new_size), next_(new_size > 0 ? record_part::add_length : record_part::complete) {}

std::int64_t record_walker::length() const noexcept {
  switch (next_) {
    case record_part::add_length:
    case record_part::insert_length:
    case record_part::old_move:
      return static_cast<std::int64_t>(kOffsetSize);
    case record_part::add:
      return add_length_;
    case record_part::insert:
      return insert_length_;
    case record_part::complete:
    case record_part::invalid:
      break;
  }
  return 0;
}

void record_walker::take_field(const std::uint8_t* bytes) noexcept {
  const std::int64_t value = decode_offset(bytes);
  switch (next_) {
    case record_part::add_length:
      add_length_ = value;
      next_ = record_part::insert_length;
      return;
    case record_part::insert_length:
      insert_length_ = value;
      next_ = record_part::old_move;
      return;
    case record_part::old_move:
      old_move_ = value;
      ++records_;
      // Lengths are judged only once all three fields are in. new_pos_ never passes new_size_, so
      // the subtraction cannot go negative.
      if (add_length_ < 0 || add_length_ > kMaxSection || insert_length_ < 0 ||
          insert_length_ > kMaxSection || add_length_ > new_size_ - new_pos_) {
        next_ = record_part::invalid;
      } else {
        next_ = record_part::add;
      }
      return;
    default:
      return;
  }
}

void record_walker::take_section() noexcept {
  if (next_ == record_part::add) {
    new_pos_ += add_length_;
    old_pos_ += static_cast<std::uint64_t>(add_length_);
    // With 10 bytes left, add 6 and insert 5 pass the field check but fail here, since only 4
    // remain.
    next_ = insert_length_ > new_size_ - new_pos_ ? record_part::invalid : record_part::insert;
  } else if (next_ == record_part::insert) {
    new_pos_ += insert_length_;
    // The final record's old_move_ is not applied. A record with two empty sections moves only
    // old_pos_.
    if (new_pos_ == new_size_) {
      next_ = record_part::complete;
    } else {
      old_pos_ += static_cast<std::uint64_t>(old_move_);
      next_ = record_part::add_length;
    }
  }
}

}  // namespace packdiff
