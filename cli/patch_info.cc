#include "cli/patch_info.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/bz2_adapters.h"
#include "bridge/whole_file.h"
#include "format/patch_format.h"
#include "format/patch_header.h"
#include "patch/record_walker.h"

namespace packdiff::cli {
namespace {

patch_summary invalid(patch_summary s, std::string why) {
  s.valid = false;
  s.problem = std::move(why);
  return s;
}

}  // namespace

patch_summary inspect_patch(const char* path) {
  patch_summary s;
  unique_file file{std::fopen(path, "r")};
  if (!file) return invalid(s, std::string("cannot open: ") + std::strerror(errno));
  if (std::fseek(file.get(), 0, SEEK_END) == 0) s.file_size = std::ftell(file.get());
  std::rewind(file.get());

  std::uint8_t header[kHeaderSize];
  const std::size_t got = std::fread(header, 1, kHeaderSize, file.get());
  const header_check header_state = check_patch_header(header, got);
  switch (header_state.problem) {
    case header_problem::too_short:
      return invalid(
          s, "too short: " + std::to_string(s.file_size) + " bytes, a patch has a 24-byte header");
    case header_problem::wrong_magic:
      return invalid(s, "wrong magic");
    case header_problem::negative_size:
      return invalid(s, "negative new size " + std::to_string(header_state.new_size));
    case header_problem::none:
      break;
  }
  s.new_size = header_state.new_size;
  s.body_size = s.file_size - static_cast<std::int64_t>(kHeaderSize);
  if (s.new_size == 0) {
    s.valid = true;
    return s;
  }

  int status = BZ_OK;
  bz2_reader reader{BZ2_bzReadOpen(&status, file.get(), 0, 0, nullptr, 0)};
  if (reader.get() == nullptr) return invalid(s, "cannot start decompressing the body");
  bspatch_source source{reader.get(), bz2_source_read};

  // The records are followed as applying follows them; sections are read
  // into a scratch buffer piece by piece.
  std::vector<std::uint8_t> scratch(1 << 16);
  auto read_part = [&](std::int64_t length) {
    while (length > 0) {
      const std::int64_t piece = length < static_cast<std::int64_t>(scratch.size())
                                     ? length
                                     : static_cast<std::int64_t>(scratch.size());
      if (bz2_source_read(&source, scratch.data(), static_cast<std::int32_t>(piece)) != 0) {
        return false;
      }
      length -= piece;
    }
    return true;
  };
  record_walker walker(s.new_size);
  for (;;) {
    const record_part part = walker.next();
    if (part == record_part::complete) break;
    if (part == record_part::invalid) {
      return invalid(s,
                     "record " + std::to_string(walker.records()) +
                         (walker.add_length() < 0 || walker.add_length() > kMaxSection ||
                                  walker.insert_length() < 0 || walker.insert_length() > kMaxSection
                              ? " has a bad section length"
                              : " runs past the new size"));
    }
    if (!read_part(walker.length())) {
      if (part == record_part::add_length) {
        return invalid(s, "body damaged or short: record " + std::to_string(walker.records() + 1) +
                              " is missing, the records cover " + std::to_string(walker.new_pos()) +
                              " of " + std::to_string(s.new_size) + " bytes");
      }
      return invalid(s, "body damaged or short inside record " +
                            std::to_string(walker.records() + (part < record_part::add ? 1 : 0)));
    }
    if (part == record_part::add || part == record_part::insert) {
      (part == record_part::add ? s.add_bytes : s.insert_bytes) += walker.length();
      walker.take_section();
    } else {
      walker.take_field(scratch.data());
    }
  }
  s.records = walker.records();
  s.valid = true;
  return s;
}

}  // namespace packdiff::cli
