#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ByteBuffer.h"
#include "common/ComException.h"

namespace {

std::string Unread(const CByteBuffer& b) { return std::string(b.GetData(), b.GetLength()); }

// Puts a new buffer into the state ReadOffset = read, WriteOffset = write.
void Prepare(CByteBuffer& b, uint32_t read, uint32_t write) {
  std::string fill(write, 'x');
  for (uint32_t i = 0; i < write; ++i) fill[i] = static_cast<char>('a' + i % 26);
  b.Append(fill.data(), fill.size());
  ASSERT_TRUE(b.Consume(read));
  ASSERT_EQ(b.ReadOffset, read);
  ASSERT_EQ(b.WriteOffset, write);
}

}  // namespace

TEST(ByteBuffer, NewAndClearedBuffersAreTheEmptyText) {
  CByteBuffer b;
  EXPECT_EQ(b.Capacity, 4096u);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_STREQ(b.GetData(), "");
  b.AppendString("abc");
  EXPECT_STREQ(b.GetData(), "abc");
  b.Clear();
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_STREQ(b.GetData(), "");
}

TEST(ByteBuffer, ConsumeIsAllOrNothing) {
  CByteBuffer b;
  b.Append("hello", 5);
  EXPECT_FALSE(b.Consume(6));
  EXPECT_EQ(Unread(b), "hello");
  EXPECT_TRUE(b.Consume(2));
  EXPECT_EQ(Unread(b), "llo");
  EXPECT_TRUE(b.Consume(3));
  EXPECT_EQ(b.GetLength(), 0u);
  b.Append("z", 1);  // a drained buffer starts again at the front
  EXPECT_EQ(b.ReadOffset, 0u);
  EXPECT_EQ(b.WriteOffset, 1u);
  EXPECT_STREQ(b.GetData(), "z");
}

TEST(ByteBuffer, GrowthKeepsOneFreeByteAndAddsSlack) {
  struct Case {
    size_t n;
    uint32_t capacity;
  } cases[] = {{4094, 4096}, {4095, 40960}, {0, 4096}};
  for (const auto& c : cases) {
    CByteBuffer b;
    std::string data(c.n, 'q');
    b.Append(data.data(), data.size());
    EXPECT_EQ(b.Capacity, c.capacity) << c.n;
    EXPECT_EQ(b.GetLength(), c.n);
    EXPECT_EQ(b.GetData()[c.n], 0);
  }
  // A buffer drained between uses never grows.
  CByteBuffer b;
  std::string block(3000, 'r');
  for (int i = 0; i < 50; ++i) {
    b.Append(block.data(), block.size());
    ASSERT_TRUE(b.Consume(static_cast<uint32_t>(block.size())));
  }
  EXPECT_EQ(b.Capacity, 4096u);
}

TEST(ByteBuffer, CompactsWhenMoreThanHalfConsumedElseGrows) {
  const std::string tail(200, '#');
  {
    CByteBuffer b;
    Prepare(b, 3000, 4000);
    const std::string before = Unread(b);
    b.Append(tail.data(), tail.size());
    EXPECT_EQ(b.Capacity, 4096u);
    EXPECT_EQ(b.ReadOffset, 0u);
    EXPECT_EQ(b.WriteOffset, 1200u);
    EXPECT_EQ(Unread(b), before + tail);
  }
  {
    CByteBuffer b;
    Prepare(b, 1000, 4000);
    const std::string before = Unread(b);
    b.Append(tail.data(), tail.size());
    EXPECT_EQ(b.Capacity, 4096u + 201u + 32768u);
    EXPECT_EQ(b.ReadOffset, 1000u);
    EXPECT_EQ(Unread(b), before + tail);
  }
}

TEST(ByteBuffer, AppendOfItsOwnBytesSurvivesGrowth) {
  CByteBuffer b;
  std::string data(3000, 'a');
  data[2999] = 'z';
  b.Append(data.data(), data.size());
  b.Append(b.GetData(), b.GetLength());  // forces a reallocation
  EXPECT_EQ(Unread(b), data + data);
}

TEST(ByteBuffer, ImpossibleSizeThrowsOutOfMemory) {
  CByteBuffer b;
  b.Append("keep", 4);
  char dummy = 0;
  try {
    b.Append(&dummy, size_t{0xFFFFFFFFu});
    FAIL() << "no exception";
  } catch (const CComException& e) {
    EXPECT_EQ(e.hr, E_OUTOFMEMORY);
  }
  EXPECT_EQ(Unread(b), "keep");
}

TEST(ByteBuffer, ReadLine) {
  struct Case {
    std::string input;
    std::vector<const char*> lines;  // nullptr marks "none"
    std::string left;
  } cases[] = {
      {"abc", {nullptr}, "abc"},
      {"abc\r\n", {"abc", nullptr}, ""},
      {"\n", {"", nullptr}, ""},
      {"\r\n", {"", nullptr}, ""},
      {"a\r\r\n", {"a\r", nullptr}, ""},
      {"abc\ndef", {"abc", nullptr}, "def"},
      {"x\n\ny\r\n", {"x", "", "y", nullptr}, ""},
      {"", {nullptr}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CByteBuffer b;
    b.Append(c.input.data(), c.input.size());
    for (const char* want : c.lines) {
      char* line = b.ReadLine();
      if (!want) {
        EXPECT_EQ(line, nullptr);
      } else {
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, want);
      }
    }
    EXPECT_EQ(Unread(b), c.left);
  }
  // The partial line waits for the rest.
  CByteBuffer b;
  b.AppendString("abc\ndef");
  EXPECT_STREQ(b.ReadLine(), "abc");
  EXPECT_EQ(b.ReadLine(), nullptr);
  b.AppendString("g\r\n");
  EXPECT_STREQ(b.ReadLine(), "defg");
}
