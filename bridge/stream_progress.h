// Progress from a record stream as it passes by: the records are followed
// with the record walker, and after each control record the observer hears
// how much of the new image the records so far cover.
#ifndef PACKDIFF_BRIDGE_STREAM_PROGRESS_H
#define PACKDIFF_BRIDGE_STREAM_PROGRESS_H

#include <cstddef>
#include <cstdint>

#include "bridge/patch_files.h"
#include "patch/record_walker.h"

namespace packdiff {

class stream_progress {
 public:
  stream_progress(const progress_observer* observer, std::int64_t total) noexcept
      : observer_(observer), total_(total), follower_(total) {}

  // The next length bytes of the record stream.
  void pass(const void* data, std::int32_t length) noexcept {
    if (observer_ == nullptr || length <= 0) return;
    follower_.feed(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length),
                   [this](const record_walker& walker) {
                     const std::int64_t covered =
                         walker.new_pos() + walker.add_length() + walker.insert_length();
                     observer_->report(observer_->context, covered, total_);
                   });
  }

 private:
  const progress_observer* observer_;
  std::int64_t total_;
  stream_follower follower_;
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_STREAM_PROGRESS_H
