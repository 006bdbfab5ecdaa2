/*
 * Connects the engines' C-style callbacks to vectors. Each constructor stores its object's address
 * in the callback record's context and installs the functions here, which log a call before acting
 * on it, so the failing call is in the log too. make_records and apply_records run one engine call
 * over such objects and hand back its bytes and result.
 */
#include "reference/memory_io.h"

#include <cstdlib>
#include <cstring>

namespace packdiff::reference {
namespace {

int memory_read(bspatch_source* source, void* buffer, std::int32_t length) {
  auto* self = static_cast<memory_source*>(source->context);
  self->requests.push_back(length);
  if (self->fail_at != 0 && self->requests.size() == self->fail_at) return -1;
  const auto n = static_cast<std::size_t>(length);
  // A negative length becomes a huge unsigned count, so it fails here as well; offset never
  // exceeds the size, so the subtraction cannot wrap.
  if (self->bytes.size() - self->offset < n) return -1;
  if (n != 0) std::memcpy(buffer, self->bytes.data() + self->offset, n);
  self->offset += n;
  return 0;
}

// alloc and dealloc have no sink pointer; the recording sink in use is found
// through a per-test pointer that only these callbacks read.  Tests run one
// recording sink at a time per thread.
thread_local recording_sink* current_sink = nullptr;

void* recording_alloc(std::size_t size) {
  recording_sink* self = current_sink;
  self->allocs.push_back(size);
  if (self->fail_alloc_at != 0 && self->allocs.size() == self->fail_alloc_at) {
    // The null entry keeps blocks in step with allocs, so one index names the same call in both.
    self->blocks.push_back(nullptr);
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failed alloc.
  void* block = std::malloc(size == 0 ? 1 : size);
  self->blocks.push_back(block);
  return block;
}

void recording_dealloc(void* block) {
  recording_sink* self = current_sink;
  for (std::size_t i = 0; i < self->blocks.size(); ++i) {
    if (self->blocks[i] == block && block != nullptr) {
      self->deallocs.push_back(i);
      std::free(block);
      // malloc may hand the same address out again; clearing the entry makes a later release find
      // the newer one, and a second release of this one abort.
      self->blocks[i] = nullptr;
      return;
    }
  }
  std::abort();  // released a block it never got, or released one twice
}

std::int32_t recording_write(bsdiff_sink* sink, const void* data, std::int32_t length) {
  auto* self = static_cast<recording_sink*>(sink->context);
  self->writes.push_back(length);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The bytes are kept even when this call is the one set to fail.
  self->bytes.insert(self->bytes.end(), bytes, bytes + length);
  if (self->fail_write_at != 0 && self->writes.size() == self->fail_write_at) {
    return self->write_failure;
  }
  return 0;
}

}  // namespace

memory_source::memory_source(std::vector<std::uint8_t> stream, std::size_t fail_on)
    : bytes(std::move(stream)), fail_at(fail_on) {
  source.context = this;
  source.read = memory_read;
}

recording_sink::recording_sink() {
  sink.context = this;
  sink.alloc = recording_alloc;
  sink.dealloc = recording_dealloc;
  sink.write = recording_write;
  current_sink = this;
}

recording_sink::~recording_sink() {
  for (void* block : blocks) std::free(block);
  // A sink constructed later may have taken over the pointer, which must then stay.
  if (current_sink == this) current_sink = nullptr;
}

bool recording_sink::all_released() const {
  for (void* block : blocks) {
    if (block != nullptr) return false;
  }
  return true;
}

int make_records(const std::vector<std::uint8_t>& old_data,
                 const std::vector<std::uint8_t>& new_data, std::vector<std::uint8_t>* out) {
  recording_sink sink;
  const int result =
      bsdiff(old_data.data(), static_cast<std::int64_t>(old_data.size()), new_data.data(),
             static_cast<std::int64_t>(new_data.size()), &sink.sink);
  *out = std::move(sink.bytes);
  return result;
}

int apply_records(const std::vector<std::uint8_t>& old_data, std::int64_t new_size,
                  const std::vector<std::uint8_t>& records, std::vector<std::uint8_t>* out) {
  memory_source source(records);
  // The spare byte gives bspatch a non-null buffer even when new_size is zero or negative; it is
  // dropped again below.
  out->assign(static_cast<std::size_t>(new_size < 0 ? 0 : new_size) + 1, 0);
  const int result = bspatch(old_data.data(), static_cast<std::int64_t>(old_data.size()),
                             out->data(), new_size, &source.source);
  out->pop_back();
  return result;
}

std::vector<std::uint8_t> bytes_of(const char* text) {
  return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

}  // namespace packdiff::reference
