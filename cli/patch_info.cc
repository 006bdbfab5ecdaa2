#include "patch_info.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bz2_adapters.h"
#include "file_io.h"
#include "patch_format.h"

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
  if (std::fread(header, 1, kHeaderSize, file.get()) != kHeaderSize) {
    return invalid(
        s, "too short: " + std::to_string(s.file_size) + " bytes, a patch has a 24-byte header");
  }
  if (std::memcmp(header, kMagic, kMagicSize) != 0) return invalid(s, "wrong magic");
  s.new_size = decode_offset(header + kMagicSize);
  if (s.new_size < 0) return invalid(s, "negative new size " + std::to_string(s.new_size));
  s.body_size = s.file_size - static_cast<std::int64_t>(kHeaderSize);
  if (s.new_size == 0) {
    s.valid = true;
    return s;
  }

  int status = BZ_OK;
  bz2_reader reader{BZ2_bzReadOpen(&status, file.get(), 0, 0, nullptr, 0)};
  if (reader.get() == nullptr) return invalid(s, "cannot start decompressing the body");
  bspatch_source source{reader.get(), bz2_source_read};

  std::vector<std::uint8_t> scratch(1 << 16);
  // Skips length bytes of a section; false when the body ends or is damaged.
  auto skip = [&](std::int64_t length) {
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

  std::int64_t new_pos = 0;
  while (new_pos < s.new_size) {
    std::uint8_t control[kControlSize];
    if (bz2_source_read(&source, control, kControlSize) != 0) {
      return invalid(s, "body damaged or short: record " + std::to_string(s.records + 1) +
                            " is missing, the records cover " + std::to_string(new_pos) + " of " +
                            std::to_string(s.new_size) + " bytes");
    }
    const std::int64_t add = decode_offset(control + kAddLengthAt);
    const std::int64_t insert = decode_offset(control + kInsertLengthAt);
    ++s.records;
    if (add < 0 || add > kMaxSection || insert < 0 || insert > kMaxSection) {
      return invalid(s, "record " + std::to_string(s.records) + " has a bad section length");
    }
    if (add > s.new_size - new_pos || insert > s.new_size - new_pos - add) {
      return invalid(s, "record " + std::to_string(s.records) + " runs past the new size");
    }
    if (!skip(add) || !skip(insert)) {
      return invalid(s, "body damaged or short inside record " + std::to_string(s.records));
    }
    new_pos += add + insert;
    s.add_bytes += add;
    s.insert_bytes += insert;
  }
  s.valid = true;
  return s;
}

}  // namespace packdiff::cli
