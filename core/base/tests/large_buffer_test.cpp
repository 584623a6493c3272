#include "core/base/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qm {
namespace {

constexpr std::size_t kRegion = LargeBuffer::kRegion;

char byte_at(std::size_t i) { return static_cast<char>((i * 31 + i / 4096) % 251); }

void fill(LargeBuffer& buffer, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) buffer.data()[i] = byte_at(i);
}

::testing::AssertionResult holds(const LargeBuffer& buffer, const char* data, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if (data[i] != byte_at(i)) return ::testing::AssertionFailure() << "byte " << i << " changed";
  }
  if (buffer.size() > buffer.capacity()) return ::testing::AssertionFailure() << "size past capacity";
  return ::testing::AssertionSuccess();
}

// Growing moves the pages in use, whatever backs each region: small pages
// made present, a huge page, or nothing asked for. The advice splits the
// mapping into parts, which must all move, and keep their bytes.
TEST(LargeBuffer, GrowingKeepsTheBytesOfEveryKindOfRegion) {
  enum class Kind { plain, small, huge };
  const std::vector<std::vector<Kind>> cases = {
      {Kind::small, Kind::huge}, {Kind::huge, Kind::small}, {Kind::huge, Kind::huge}, {Kind::plain, Kind::huge}};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    LargeBuffer buffer;
    ASSERT_TRUE(buffer.reserve(1)) << c;
    EXPECT_EQ(buffer.capacity(), kRegion) << c;
    ASSERT_TRUE(buffer.reserve(2 * kRegion)) << c;
    for (std::size_t r = 0; r < cases[c].size(); ++r) {
      if (cases[c][r] == Kind::small) buffer.populate(r * kRegion, kRegion / 2 + 5);
      if (cases[c][r] == Kind::huge) buffer.advise_huge(r * kRegion);
    }
    // The last region only partly used.
    const std::size_t used = 2 * kRegion - 12345;
    fill(buffer, 0, used);
    buffer.set_size(used);
    for (const std::size_t capacity : {5 * kRegion, 11 * kRegion}) {
      ASSERT_TRUE(buffer.reserve(capacity)) << c;
      EXPECT_GE(buffer.capacity(), capacity) << c;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kRegion, 0U) << c;
      EXPECT_EQ(buffer.size(), used) << c;
      EXPECT_TRUE(holds(buffer, buffer.data(), used)) << c;
    }
    // The new part is writable, and a smaller reserve changes nothing.
    fill(buffer, used, 7 * kRegion);
    const char* const data = buffer.data();
    ASSERT_TRUE(buffer.reserve(3 * kRegion));
    EXPECT_EQ(buffer.data(), data);
    EXPECT_TRUE(holds(buffer, buffer.data(), 7 * kRegion)) << c;
  }
}

// The hints ignore what lies outside the buffer or off a region boundary.
TEST(LargeBuffer, HintsOutsideTheBufferChangeNothing) {
  LargeBuffer empty;
  empty.advise_huge(0);
  empty.populate(0, 100);
  empty.set_size(10);
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_EQ(empty.view(), "");

  LargeBuffer buffer;
  ASSERT_TRUE(buffer.reserve(2 * kRegion));
  fill(buffer, 0, 2 * kRegion);
  buffer.advise_huge(kRegion + 1);
  buffer.advise_huge(2 * kRegion);
  buffer.populate(kRegion, 10 * kRegion);
  buffer.populate(2 * kRegion, 1);
  buffer.set_size(3 * kRegion);
  EXPECT_EQ(buffer.size(), 2 * kRegion);
  EXPECT_TRUE(holds(buffer, buffer.data(), 2 * kRegion));
}

}  // namespace
}  // namespace qm
