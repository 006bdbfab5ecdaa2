// Builds record streams and whole patch files for tests and fixtures.
#ifndef PACKDIFF_REFERENCE_PATCH_WRITER_H
#define PACKDIFF_REFERENCE_PATCH_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace packdiff::reference {

using bytes = std::vector<std::uint8_t>;

// Appends one record: a control record, then the add and insert bytes as
// given (their lengths need not match the control values).
void append_record(bytes* stream, std::int64_t add_length, std::int64_t insert_length,
                   std::int64_t old_move, const bytes& add = {}, const bytes& insert = {});

// One bzip2 stream (block size 9) holding data.
bytes bzip2_compress(const bytes& data);

// The bytes of a patch file: magic, new size, then body as given.
bytes patch_file(std::int64_t new_size, const bytes& body);

// The 8 bytes of a patch integer.
bytes offset_bytes(std::int64_t value);

bool write_file(const std::string& path, const bytes& data);
bool read_file(const std::string& path, bytes* data);

// The names in a directory but "." and "..", sorted; one name saying why
// when it cannot be listed.  Lists with 64-bit directory offsets, which
// 32-bit programs under an emulator need on file systems that hash them.
std::vector<std::string> directory_names(const std::string& dir);

}  // namespace packdiff::reference

#endif  // PACKDIFF_REFERENCE_PATCH_WRITER_H
