// A growable array of trivially copyable values on malloc and realloc, for
// the parallel bzip2 engine: every growth reports failure instead of
// throwing or aborting, so that an allocation failure becomes an ordinary
// error result of the engine.
#ifndef PACKDIFF_PARALLEL_THREADS_POD_BUFFER_H
#define PACKDIFF_PARALLEL_THREADS_POD_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace packdiff {

template <typename T>
class pod_buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  pod_buffer() noexcept = default;
  pod_buffer(const pod_buffer&) = delete;
  pod_buffer& operator=(const pod_buffer&) = delete;
  pod_buffer(pod_buffer&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  pod_buffer& operator=(pod_buffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~pod_buffer() { std::free(data_); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  void clear() noexcept { size_ = 0; }

  // Makes room for at least count values in all; false when the heap refuses.
  bool reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    if (count > SIZE_MAX / sizeof(T)) return false;
    std::size_t grown = capacity_ < 16 ? 16 : capacity_;
    while (grown < count) grown = grown > SIZE_MAX / 2 ? count : grown * 2;
    if (grown > SIZE_MAX / sizeof(T)) grown = count;
    void* block = std::realloc(data_, grown * sizeof(T));
    if (block == nullptr) return false;
    data_ = static_cast<T*>(block);
    capacity_ = grown;
    return true;
  }
  // New values past the old size are left uninitialised.
  bool resize(std::size_t count) noexcept {
    if (!reserve(count)) return false;
    size_ = count;
    return true;
  }
  bool push_back(const T& value) noexcept {
    if (size_ == capacity_ && !reserve(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }
  bool append(const T* values, std::size_t count) noexcept {
    if (count == 0) return true;
    if (count > SIZE_MAX - size_ || !reserve(size_ + count)) return false;
    std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
    return true;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using byte_buffer = pod_buffer<std::uint8_t>;

}  // namespace packdiff

#endif  // PACKDIFF_PARALLEL_THREADS_POD_BUFFER_H
