/*
 * Exercises Windows-style file calls (temp names, _open and its relatives, CreateFile handles) on
 * a POSIX system and checks their effect through stat, lstat, fcntl and the files' contents. Each
 * test owns a TempFolder, and the steps inside a test build on one another: a file made by one
 * step is reopened, truncated or refused by a later one, so their order matters. GetLastError is
 * read straight after the call it belongs to, since a later call may replace the code.
 */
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
  // The returned length leaves out the terminator: for a folder "/tmp/x" the text is "/tmp/x/" and
  // the result is 7.
  const DWORD n = GetTempPathA(sizeof buf, buf);
  EXPECT_EQ(std::string(buf), tmp.Path() + "/");
  EXPECT_EQ(n, tmp.Path().size() + 1);
  // With too little room the result counts the terminator as well, hence n + 1 here against n
  // above.
  EXPECT_EQ(GetTempPathA(3, buf), n + 1) << "too small: the size needed";
  // An empty TMPDIR falls back to /tmp and must not give a bare "/".
  setenv("TMPDIR", "", 1);
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "/tmp/");
}

TEST(PlatformFiles, TempFileNamesAreUniqueAndCreatedPrivately) {
  TempFolder tmp;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    char name[MAX_PATH];
    // Number 0 asks the function to pick a number and create the file. Only the first three
    // characters of the prefix count, so "RYNW" and a picked 0x1F give RYN1F.tmp.
    const UINT number = GetTempFileNameA(tmp.Path().c_str(), "RYNW", 0, name);
    ASSERT_NE(number, 0u);
    const std::string s = name;
    char expected[32];
    std::snprintf(expected, sizeof expected, "/RYN%X.tmp", number);
    EXPECT_EQ(s, tmp.Path() + expected);
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name would fail the regular-file
    // check.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(s);
  }
  EXPECT_EQ(names.size(), 50u);

  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA((tmp.Path() + "/missing").c_str(), "RYN", 0, name), 0u);
  // A non-zero number goes into the name as given, in upper-case hex without padding.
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
  // Opening a FIFO that has no partner normally waits, so a lost refusal would hang the test here
  // instead of failing it.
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
  // Only the last separator is changed, so the path mixes both styles; the file must still appear
  // at path, where stat looks for it.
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
  // The file now holds 300000 + 3 bytes, so three back from the end is 300000. This also shows
  // that the append kept the old contents.
  EXPECT_EQ(_lseek(fd, -3, SEEK_END), 300000);
  // Zero-filled, so the three bytes read are followed by a terminator and can be compared as a
  // string.
  char buf[8] = {};
  EXPECT_EQ(_read(fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "end");
  EXPECT_EQ(_read(fd, buf, sizeof buf), 0);
  // Seeking past the end is allowed and does not grow the file. 5000000000 exceeds 2147483647, so
  // the 32-bit call below has to fail rather than return a cut-off position.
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

TEST(PlatformFiles, CreateFileDispositionsAndErrors) {
  TempFolder tmp;
  const std::string path = tmp.Path() + "/f.bin";
  CBstrString wide(path.c_str());
  auto open = [&](DWORD access, DWORD disposition) {
    return CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  EXPECT_EQ(open(GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE h = open(GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const std::string big(100000, 'b');
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
  EXPECT_EQ(written, big.size());
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr)) << "a closed handle reaches nothing";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), big);

  h = open(GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The last error is set on success too: ERROR_SUCCESS for a new file, ERROR_ALREADY_EXISTS for a
  // replaced one. Success is judged by the handle, not by this code.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(WriteFile(h, "new", 3, nullptr, nullptr));
  CloseHandle(h);
  EXPECT_EQ(ReadFile(path), "new") << "replaced, not overwritten in place";

  // OPEN_ALWAYS leaves existing contents alone, so opening and closing without a write keeps
  // "new".
  h = open(GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(open(GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ReadFile(path), "");

  // A name that is not valid UTF-8 keeps its bytes through the wide form.
  const std::string odd = tmp.Path() + "/\xE9t\xE9";
  CBstrString oddWide(odd.c_str());
  h = CreateFileW(oddWide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(Exists(odd));

  // What cannot be opened, without blocking.
  const std::string fifo = tmp.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One target that must be refused, with its exact error. A missing parent folder or an empty
  // name counts as a path not found, a folder or FIFO as access denied, and disposition 0 is an
  // invalid parameter even though the file exists.
  struct Refused {
    std::string name;
    DWORD access, disposition, error;
  } refused[] = {
      {tmp.Path() + "/none/f", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {tmp.Path(), GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {tmp.Path(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {fifo, GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
      {fifo, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {path, GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(CreateFileA(r.name.c_str(), r.access, 0, nullptr, r.disposition, 0, nullptr), INVALID_HANDLE_VALUE)
        << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
  }

  // A write that fails reports it.
  if (Exists("/dev/full")) {
    // The device accepts the open and fails the write for lack of space, so the error has to come
    // from WriteFile. It also shows that CreateFileA does not refuse every name that is no regular
    // file.
    h = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    CloseHandle(h);
  }
}

}  // namespace
