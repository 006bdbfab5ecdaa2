#include "cli/messages.h"

#include <cstring>

namespace packdiff::cli {
namespace {

struct step_text {
  const char* what;  // the action, followed by the file's role
  int role;          // 0 old, 1 new, 2 patch, -1 none
};

step_text text_of(bridge_step step) {
  switch (step) {
    case bridge_step::none:
      return {"no failure", -1};
    case bridge_step::bad_argument:
      return {"missing path", -1};
    case bridge_step::open_old:
      return {"cannot open old file", 0};
    case bridge_step::measure_old:
      return {"cannot measure old file", 0};
    case bridge_step::alloc_old:
      return {"no memory to read old file", 0};
    case bridge_step::rewind_old:
      return {"cannot rewind old file", 0};
    case bridge_step::read_old:
      return {"cannot read old file", 0};
    case bridge_step::close_old:
      return {"cannot close old file", 0};
    case bridge_step::open_new:
      return {"cannot open new file", 1};
    case bridge_step::measure_new:
      return {"cannot measure new file", 1};
    case bridge_step::alloc_new:
      return {"no memory to read new file", 1};
    case bridge_step::rewind_new:
      return {"cannot rewind new file", 1};
    case bridge_step::read_new:
      return {"cannot read new file", 1};
    case bridge_step::close_new:
      return {"cannot close new file", 1};
    case bridge_step::create_patch:
      return {"cannot create patch file", 2};
    case bridge_step::write_magic:
    case bridge_step::write_size:
      return {"cannot write header of patch file", 2};
    case bridge_step::open_compressor:
      return {"cannot start compressing into patch file", 2};
    case bridge_step::make_records:
      return {"cannot write records to patch file", 2};
    case bridge_step::finish_compressor:
      return {"cannot finish compressing patch file", 2};
    case bridge_step::close_patch:
      return {"cannot close patch file", 2};
    case bridge_step::open_patch:
      return {"cannot open patch file", 2};
    case bridge_step::read_header:
      return {"not a patch (shorter than its 24-byte header):", 2};
    case bridge_step::check_magic:
      return {"not a patch (wrong magic):", 2};
    case bridge_step::check_size:
      return {"not a patch (negative new size):", 2};
    case bridge_step::alloc_image:
      return {"no memory for the new image of patch", 2};
    case bridge_step::open_decompressor:
      return {"cannot start decompressing patch file", 2};
    case bridge_step::apply_records:
      return {"patch body is damaged, short or malformed in", 2};
    case bridge_step::create_output:
      return {"cannot create new file", 1};
    case bridge_step::write_output:
      return {"cannot write new file", 1};
    case bridge_step::close_output:
      return {"cannot close new file", 1};
  }
  return {"unknown failure", -1};
}

}  // namespace

std::string describe_failure(const bridge_status& status, const paths& files) {
  const step_text t = text_of(status.step);
  std::string line = t.what;
  const char* path = t.role == 0   ? files.old_path
                     : t.role == 1 ? files.new_path
                     : t.role == 2 ? files.patch_path
                                   : nullptr;
  if (path != nullptr) {
    line += " '";
    line += path;
    line += "'";
  }
  if (status.error != 0 && status.step != bridge_step::apply_records) {
    line += ": ";
    line += std::strerror(status.error);
  }
  return line;
}

}  // namespace packdiff::cli
