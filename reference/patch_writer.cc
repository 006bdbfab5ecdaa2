/*
 * Lays out patch data in memory and moves whole byte vectors to and from disk. Both the records
 * and the file header get their integers from offset_bytes. patch_file does not compress its body,
 * so a caller that wants a compressed one passes the record stream through bzip2_compress first.
 * No state is kept between calls.
 */
#include "reference/patch_writer.h"

#include <bzlib.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "format/patch_format.h"

namespace packdiff::reference {

bytes offset_bytes(std::int64_t value) {
  bytes out(8);
  encode_offset(value, out.data());
  return out;
}

void append_record(bytes* stream, std::int64_t add_length, std::int64_t insert_length,
                   std::int64_t old_move, const bytes& add, const bytes& insert) {
  // The three values take 24 bytes, so a record with 3 add and 2 insert bytes grows the stream by
  // 29.
  for (std::int64_t v : {add_length, insert_length, old_move}) {
    const bytes b = offset_bytes(v);
    stream->insert(stream->end(), b.begin(), b.end());
  }
  stream->insert(stream->end(), add.begin(), add.end());
  stream->insert(stream->end(), insert.begin(), insert.end());
}

bytes bzip2_compress(const bytes& data) {
  // libbzip2 asks for room of 1% plus 600 bytes over the input, as incompressible data grows: 250
  // bytes get 852.
  bytes out(data.size() + data.size() / 100 + 600);
  // Holds the capacity going in and the compressed length coming out.
  auto out_size = static_cast<unsigned>(out.size());
  bytes in = data;  // the library takes a non-const buffer, and never a null one
  in.reserve(1);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_size,
                                          reinterpret_cast<char*>(in.data()),
                                          static_cast<unsigned>(in.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(out_size);
  return out;
}

bytes patch_file(std::int64_t new_size, const bytes& body) {
  bytes out(kMagic, kMagic + kMagicSize);
  const bytes size = offset_bytes(new_size);
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool write_file(const std::string& path, const bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // Kept until after fclose, which must run even on a short write and can itself report a failed
  // flush.
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, bytes* data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  data->clear();
  std::uint8_t buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    data->insert(data->end(), buffer, buffer + n);
  // fread gives 0 at the end and on an error alike; only ferror, asked before the close, tells
  // them apart.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::vector<std::string> directory_names(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {"(cannot open " + dir + ": " + std::strerror(errno) + ")"};
  std::vector<std::string> names;
  // readdir64 returns null both at the end and on failure, and sets errno only for the latter.
  errno = 0;
  while (const dirent64* e = readdir64(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) names.push_back("(cannot list " + dir + ": " + std::strerror(errno) + ")");
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace packdiff::reference
