#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "ObjectsTestUtil.h"
#include "rynplat/crt.h"
#include "rynplat/files.h"

namespace {

TEST(PlatformFiles, TempPathFollowsTmpdirWithTrailingSlash) {
  TempFolder tmp;
  char buf[MAX_PATH];
  const DWORD n = GetTempPathA(sizeof buf, buf);
  EXPECT_EQ(std::string(buf), tmp.Path() + "/");
  EXPECT_EQ(n, tmp.Path().size() + 1);
  EXPECT_EQ(GetTempPathA(3, buf), n + 1) << "too small: the size needed";
  setenv("TMPDIR", "", 1);
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "/tmp/");
}

TEST(PlatformFiles, TempFileNamesAreUniqueAndCreatedPrivately) {
  TempFolder tmp;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    char name[MAX_PATH];
    const UINT number = GetTempFileNameA(tmp.Path().c_str(), "RYNW", 0, name);
    ASSERT_NE(number, 0u);
    const std::string s = name;
    char expected[32];
    std::snprintf(expected, sizeof expected, "/RYN%X.tmp", number);
    EXPECT_EQ(s, tmp.Path() + expected);
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(s);
  }
  EXPECT_EQ(names.size(), 50u);

  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA((tmp.Path() + "/missing").c_str(), "RYN", 0, name), 0u);
  EXPECT_EQ(GetTempFileNameA(tmp.Path().c_str(), "AB", 0x2A, name), 0x2Au);
  EXPECT_EQ(std::string(name), tmp.Path() + "/AB2A.tmp");
  EXPECT_FALSE(Exists(name)) << "a given number only forms the name";

  const std::string first = *names.begin();
  EXPECT_TRUE(DeleteFileA(first.c_str()));
  EXPECT_FALSE(DeleteFileA(first.c_str()));
  EXPECT_FALSE(DeleteFileA(tmp.Path().c_str())) << "no folders";
}

TEST(PlatformFiles, OpenRefusesWhatIsNoRegularFileForReading) {
  TempFolder tmp;
  const std::string fifo = tmp.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(_open(fifo.c_str(), _O_RDONLY | _O_BINARY), -1) << "must not block either";
  EXPECT_EQ(_open(fifo.c_str(), _O_WRONLY | _O_BINARY), -1);
  EXPECT_EQ(_open(tmp.Path().c_str(), _O_RDONLY), -1);
  EXPECT_EQ(_open((tmp.Path() + "/none").c_str(), _O_RDONLY), -1);
}

TEST(PlatformFiles, OpenFlagsReadWriteAndSeek) {
  TempFolder tmp;
  const std::string path = tmp.Path() + "/data.bin";
  // A backslash separates folders, as the component's paths expect.
  std::string windowsStyle = path;
  windowsStyle[windowsStyle.rfind('/')] = '\\';
  int fd = _open(windowsStyle.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string big(300000, 'x');
  EXPECT_EQ(_write(fd, big.data(), static_cast<unsigned>(big.size())), static_cast<int>(big.size()));
  EXPECT_EQ(_close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 300000);
  EXPECT_EQ(_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE), -1);

  fd = _open(path.c_str(), _O_WRONLY | _O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_write(fd, "end", 3), 3);
  _close(fd);

  fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_lseek(fd, -3, SEEK_END), 300000);
  char buf[8] = {};
  EXPECT_EQ(_read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "end");
  EXPECT_EQ(_read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(_lseeki64(fd, 5000000000LL, SEEK_SET), 5000000000LL);
  EXPECT_EQ(_lseek(fd, 0, SEEK_CUR), -1) << "a position beyond 32 bits";
  _close(fd);

  fd = _open(path.c_str(), _O_RDWR | _O_TRUNC);
  ASSERT_GE(fd, 0);
  _close(fd);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(_unlink(path.c_str()), 0);
  EXPECT_FALSE(Exists(path));
}

}  // namespace
