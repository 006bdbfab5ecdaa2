// The failure mark of one bridge call: it keeps the first failure while the
// remaining steps run.
#ifndef PACKDIFF_BRIDGE_FAILURE_MARK_H
#define PACKDIFF_BRIDGE_FAILURE_MARK_H

#include <cerrno>

#include "bridge/bridge_status.h"

namespace packdiff {

// Remembers the first failure of a call.
class failure_mark {
 public:
  void set(bridge_step step, int error) noexcept {
    if (status_.ok()) status_ = bridge_status{step, error};
  }
  void set_errno(bridge_step step) noexcept { set(step, errno); }
  bool failed() const noexcept { return !status_.ok(); }
  bridge_status status() const noexcept { return status_; }

 private:
  bridge_status status_;
};

}  // namespace packdiff

#endif  // PACKDIFF_BRIDGE_FAILURE_MARK_H
