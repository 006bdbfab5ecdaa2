// Whole files read on several threads: every byte in its place whatever the
// thread count, the size and where the buffer starts in its huge page, and
// a file that ends early or a descriptor that cannot be read reported.
#include "parallel/hooks/parallel_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace packdiff::testing {
namespace {

class ParallelRead : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/packdiff-read-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    unlink(name);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  void fill_file(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  int fd_ = -1;
};

TEST_F(ParallelRead, EveryByteInPlace) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  std::mt19937 rng(5);
  // A buffer aligned to 2 MiB, so that each case can start it where it wants
  // in its page.
  std::vector<std::uint8_t> room(static_cast<std::size_t>(16 * kMiB));
  const auto base = reinterpret_cast<std::uintptr_t>(room.data());
  std::uint8_t* const aligned = room.data() + ((2 * kMiB - base % (2 * kMiB)) % (2 * kMiB));
  for (const std::int64_t size :
       {std::int64_t{0}, std::int64_t{1}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 9 * kMiB + 7}) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    fill_file(bytes);
    for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{1}, kMiB, 2 * kMiB - 1}) {
      for (const unsigned threads : {1u, 3u, 8u}) {
        std::uint8_t* const data = aligned + shift;
        std::fill(data, data + size + 1, std::uint8_t{0xA5});
        int error = -1;
        ASSERT_TRUE(parallel_read(fd_, data, size, threads, &error))
            << size << " bytes, shift " << shift << ", " << threads << " threads";
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data))
            << size << " bytes, shift " << shift << ", " << threads << " threads";
        EXPECT_EQ(data[size], 0xA5) << "wrote past the end";
      }
    }
  }
}

TEST_F(ParallelRead, FailuresAreReported) {
  const std::vector<std::uint8_t> bytes(5u << 20, 7);
  fill_file(bytes);
  std::vector<std::uint8_t> data(bytes.size() + 4096);
  for (const unsigned threads : {1u, 8u}) {
    int error = 0;
    // The file is shorter than the size asked for, as when it shrank.
    EXPECT_FALSE(
        parallel_read(fd_, data.data(), static_cast<std::int64_t>(data.size()), threads, &error));
    EXPECT_EQ(error, EIO);
    error = 0;
    const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    EXPECT_FALSE(parallel_read(write_only, data.data(), 1u << 20, threads, &error));
    EXPECT_EQ(error, EBADF);
    close(write_only);
  }
}

}  // namespace
}  // namespace packdiff::testing
