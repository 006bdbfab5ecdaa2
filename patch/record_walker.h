// The structure of a record stream, followed one part at a time: which part
// comes next, how long it is, and the rules that make the stream valid for a
// new image of a given size.  bspatch, the command-line tool's info and the
// progress display of diff all follow a stream through this one walker.
//
// A record is three 8-byte fields (add_length, insert_length, old_move), then
// add_length bytes of add section and insert_length bytes of insert section.
// After the third field both lengths must lie in 0 .. 2^31 - 1 and the add
// section must fit in what is left of the new image; after the add section
// the insert section must fit too.  The stream is complete when a record's
// insert section ends exactly at the end of the new image; a new size of 0
// or less takes no record at all.
#ifndef PACKDIFF_PATCH_RECORD_WALKER_H
#define PACKDIFF_PATCH_RECORD_WALKER_H

#include <cstddef>
#include <cstdint>

namespace packdiff {

enum class record_part : std::uint8_t {
  add_length,     // the first field of a control record
  insert_length,  // the second field
  old_move,       // the third field
  add,            // the add section
  insert,         // the insert section
  complete,       // the records cover the new image: nothing more is read
  invalid,        // the stream broke a rule: nothing more is read
};

class record_walker {
 public:
  explicit record_walker(std::int64_t new_size) noexcept;

  // The part that comes next and its length in bytes (8 for a field).
  record_part next() const noexcept { return next_; }
  std::int64_t length() const noexcept;

  // The field that next() asked for, as its 8 bytes.
  void take_field(const std::uint8_t* bytes) noexcept;
  // The section that next() asked for has been read whole.
  void take_section() noexcept;

  // Where the next section goes in the new image, and the old position its
  // bytes pair with (modulo 2^64: it may leave the old image either way).
  std::int64_t new_pos() const noexcept { return new_pos_; }
  std::uint64_t old_pos() const noexcept { return old_pos_; }
  // The lengths of the current record, once its fields have been taken.
  std::int64_t add_length() const noexcept { return add_length_; }
  std::int64_t insert_length() const noexcept { return insert_length_; }
  std::int64_t records() const noexcept { return records_; }

 private:
  std::int64_t new_size_;
  record_part next_;
  std::int64_t new_pos_ = 0;
  std::uint64_t old_pos_ = 0;
  std::int64_t add_length_ = 0;
  std::int64_t insert_length_ = 0;
  std::int64_t old_move_ = 0;
  std::int64_t records_ = 0;
};

// Pulls a whole stream: read_field(bytes) places the next 8 bytes of a field
// and on_section(part, walker) the section that walker.length() says, both
// returning true on success.  Every engine that applies records drives the
// walker through this one loop, so all of them refuse a stream at the same
// record and field.  Returns 0 once the records are complete (at once for a
// new size of 0 or less), -1 when a read fails or a record breaks a rule.
template <typename ReadField, typename OnSection>
int pull_records(std::int64_t new_size, ReadField read_field, OnSection on_section) noexcept {
  record_walker walker(new_size);
  for (;;) {
    const record_part part = walker.next();
    switch (part) {
      case record_part::complete:
        return 0;
      case record_part::invalid:
        return -1;
      case record_part::add_length:
      case record_part::insert_length:
      case record_part::old_move: {
        std::uint8_t field[8];
        if (!read_field(field)) return -1;
        walker.take_field(field);
        break;
      }
      case record_part::add:
      case record_part::insert:
        if (!on_section(part, static_cast<const record_walker&>(walker))) return -1;
        walker.take_section();
        break;
    }
  }
}

// Follows a stream handed over in pieces of any size, as a writer sees it.
class stream_follower {
 public:
  explicit stream_follower(std::int64_t new_size) noexcept : walker_(new_size) {}

  // Takes the next length bytes of the stream; on_record(walker) is called
  // once each record's three fields are taken and found valid.  Bytes past
  // the end of a complete or invalid stream are ignored.
  template <typename OnRecord>
  void feed(const std::uint8_t* data, std::size_t length, OnRecord on_record) noexcept {
    while (length > 0) {
      const record_part part = walker_.next();
      if (part == record_part::complete || part == record_part::invalid) return;
      if (part == record_part::add || part == record_part::insert) {
        if (section_left_ == 0) section_left_ = walker_.length();
        const std::size_t step = static_cast<std::uint64_t>(section_left_) < length
                                     ? static_cast<std::size_t>(section_left_)
                                     : length;
        section_left_ -= static_cast<std::int64_t>(step);
        data += step;
        length -= step;
        if (section_left_ == 0) walker_.take_section();
        continue;
      }
      const std::size_t step = length < 8 - field_have_ ? length : 8 - field_have_;
      for (std::size_t i = 0; i < step; ++i) field_[field_have_ + i] = data[i];
      field_have_ += step;
      data += step;
      length -= step;
      if (field_have_ == 8) {
        field_have_ = 0;
        walker_.take_field(field_);
        if (part == record_part::old_move && walker_.next() != record_part::invalid) {
          on_record(walker_);
        }
      }
    }
  }

  const record_walker& walker() const noexcept { return walker_; }

 private:
  record_walker walker_;
  std::uint8_t field_[8] = {};
  std::size_t field_have_ = 0;
  std::int64_t section_left_ = 0;  // bytes of the current section still to come
};

}  // namespace packdiff

#endif  // PACKDIFF_PATCH_RECORD_WALKER_H
