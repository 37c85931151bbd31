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
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_STREQ(b.GetData(), "");
  b.AppendString("abc");
  EXPECT_EQ(b.Capacity, 4096u);
  EXPECT_STREQ(b.GetData(), "abc");
  b.Clear();
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_STREQ(b.GetData(), "");
}

// A buffer that is never filled allocates nothing: what only reads, clears
// or appends nothing leaves it without storage, and still the empty text.
TEST(ByteBuffer, StorageComesWithTheFirstBytes) {
  CByteBuffer b;
  EXPECT_FALSE(b.HasStorage());
  b.Clear();
  b.Append("", 0);
  b.AppendString("");
  b.AppendString(nullptr);
  EXPECT_FALSE(b.Consume(1));
  EXPECT_TRUE(b.Consume(0));
  EXPECT_EQ(b.ReadLine(), nullptr);
  EXPECT_FALSE(b.HasStorage());
  EXPECT_STREQ(b.GetData(), "");
  EXPECT_EQ(b.WrittenLength(), 0u);

  // Two buffers without storage never share bytes once one is filled.
  CByteBuffer other;
  b.Append("x", 1);
  EXPECT_TRUE(b.HasStorage());
  EXPECT_STREQ(other.GetData(), "");
  EXPECT_STREQ(b.GetData(), "x");

  // Reserve gives the storage at once, as large as asked or the initial size.
  CByteBuffer reserved;
  reserved.Reserve(10);
  EXPECT_TRUE(reserved.HasStorage());
  EXPECT_EQ(reserved.Capacity, 4096u);
  EXPECT_STREQ(reserved.GetData(), "");
}

// What is wiped at the release covers every byte that ever held data, also
// after the buffer was drained or cleared and refilled with less.
TEST(ByteBuffer, WipeCoversEveryByteEverWritten) {
  CByteBuffer b;
  const std::string secret(3000, 's');
  b.Append(secret.data(), secret.size());
  EXPECT_EQ(b.WrittenLength(), 3001u);
  ASSERT_TRUE(b.Consume(3000));
  b.Append("short", 5);  // drained: starts again at the front
  EXPECT_EQ(b.WriteOffset, 5u);
  EXPECT_EQ(b.WrittenLength(), 3001u);
  b.Clear();
  b.Append("ab", 2);
  EXPECT_EQ(b.WrittenLength(), 3001u);
  // A move to new storage wipes the old one; the new one holds only the
  // unread bytes and their zero.
  const std::string big(6000, 'b');
  b.Append(big.data(), big.size());
  EXPECT_EQ(b.WrittenLength(), 6003u);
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

TEST(ByteBuffer, GrowthKeepsOneFreeByteAndAtLeastDoubles) {
  struct Case {
    size_t n;
    uint32_t capacity;
  } cases[] = {{4094, 4096}, {4095, 8192}, {1, 4096}, {20000, 20002}};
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
    // The unread bytes move to the front of the new storage.
    CByteBuffer b;
    Prepare(b, 1000, 4000);
    const std::string before = Unread(b);
    b.Append(tail.data(), tail.size());
    EXPECT_EQ(b.Capacity, 8192u);
    EXPECT_EQ(b.ReadOffset, 0u);
    EXPECT_EQ(Unread(b), before + tail);
  }
}

// Whole bodies are gathered piece by piece: the number of moves to a new
// storage grows with the logarithm of the total, not with the total.
TEST(ByteBuffer, AppendingInPiecesMovesLogarithmicallyOften) {
  struct Case {
    size_t piece;
    size_t total;
    int maxMoves;
  } const cases[] = {{1, size_t{1} << 20, 9}, {65536, size_t{64} << 20, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    CByteBuffer b;
    const std::string piece(c.piece, 'p');
    int moves = 0;
    for (size_t done = 0; done < c.total; done += c.piece) {
      // The first storage is no move: nothing is copied into it.
      const uint8_t* before = b.HasStorage() ? b.Storage : nullptr;
      b.Append(piece.data(), piece.size());
      if (before && b.Storage != before) ++moves;
    }
    EXPECT_EQ(b.GetLength(), c.total);
    EXPECT_LE(moves, c.maxMoves);
    EXPECT_EQ(b.GetData()[c.total - 1], 'p');
    EXPECT_EQ(b.GetData()[c.total], 0);
  }
}

TEST(ByteBuffer, ReserveMakesExactRoomOnce) {
  CByteBuffer b;
  b.Append("head", 4);
  b.Reserve(100000);
  EXPECT_EQ(b.Capacity, 4u + 100000u + 2u);
  const uint8_t* storage = b.Storage;
  b.Reserve(50000);  // there is room: nothing moves
  EXPECT_EQ(b.Storage, storage);
  const std::string piece(1000, 'x');
  for (int i = 0; i < 100; ++i) b.Append(piece.data(), piece.size());
  EXPECT_EQ(b.Storage, storage);
  EXPECT_EQ(b.GetLength(), 100004u);
  EXPECT_EQ(Unread(b).substr(0, 5), "headx");
  try {
    b.Reserve(size_t{0xFFFFFFFFu});
    FAIL() << "no exception";
  } catch (const CComException& e) {
    EXPECT_EQ(e.hr, E_OUTOFMEMORY);
  }
  EXPECT_EQ(b.GetLength(), 100004u);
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
