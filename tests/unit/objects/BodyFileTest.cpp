// Whole-body reads of request bodies: their buffer grows once, they give the
// same bytes through Request.Body and Uploads, and a failed read gives its
// descriptor back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ObjectsTestUtil.h"
#include "common/ComException.h"
#include "objects/BodyFile.h"
#include "objects/WebHeaders.h"
#include "objects/WebRequest.h"
#include "objects/WebRequestUploads.h"

namespace {

constexpr size_t kBigBody = size_t{64} << 20;

// Bytes that are not all alike, so a lost or moved piece shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(BodyFile, WholeReadGrowsTheBufferOnceToTheFileAndTheSlack) {
  TempFolder tmp;
  const std::string path = tmp.Path() + "/body.bin";
  const std::string body = Pattern(kBigBody);
  WriteFile(path, body);
  CBstrString name(path.c_str());

  CByteBuffer out;
  out.Append("head", 4);
  ReadBodyFile(name, out, 3);
  // Room for what was there, the file, the 3 bytes more and the final 0.
  EXPECT_EQ(out.Capacity, 4 + kBigBody + 3 + 2);
  ASSERT_EQ(out.GetLength(), 4 + kBigBody);
  EXPECT_EQ(std::string(out.GetData(), 4), "head");
  EXPECT_TRUE(std::string(out.GetData() + 4, kBigBody) == body);
  const uint8_t* storage = out.Storage;
  out.Append("\r\n", 3);
  EXPECT_EQ(out.Storage, storage) << "the slack was there";

  // Empty and missing files add nothing.
  WriteFile(path, "");
  CByteBuffer empty;
  ReadBodyFile(name, empty);
  EXPECT_EQ(empty.GetLength(), 0u);
  CBstrString missing((tmp.Path() + "/missing").c_str());
  ReadBodyFile(missing, empty);
  EXPECT_EQ(empty.GetLength(), 0u);
}

// Request.Body and the parts of a large upload: the same bytes as the file,
// read in time proportional to its size.
TEST(BodyFile, LargeBodiesThroughTheRequestAndItsUploads) {
  TempFolder tmp;
  const std::string path = tmp.Path() + "/body.bin";
  ryn::ComPtr<CWebRequest> request;
  ASSERT_EQ(ryn::CreateObject(&request), S_OK);
  CBstrString name(path.c_str());
  request->put_Filename(name);

  const std::string body = Pattern(kBigBody);
  WriteFile(path, body);
  BSTR text = nullptr;
  ASSERT_EQ(request->get_Body(&text), S_OK);
  ASSERT_EQ(SysStringLen(text), kBigBody);
  bool same = true;
  for (size_t i = 0; i < kBigBody && same; ++i) same = text[i] == static_cast<OLECHAR>(body[i]);
  EXPECT_TRUE(same);
  SysFreeString(text);

  // Two parts of 16 MiB each.
  const std::string content = Pattern(size_t{16} << 20);
  const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + content +
                             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n" + content +
                             "\r\n--XyZ--\r\n";
  WriteFile(path, upload);
  request->Headers->AddSzA("Content-Type", "multipart/form-data; boundary=XyZ");
  IWebRequestUploads* uploads = nullptr;
  ASSERT_EQ(request->get_Uploads(&uploads), S_OK);
  SHORT count = 0;
  EXPECT_EQ(uploads->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  IWebRequestUploadPart* part = nullptr;
  ASSERT_EQ(uploads->get_Item(1, &part), S_OK);
  LONG begin = 0, end = 0;
  part->get_Begin(&begin);
  part->get_End(&end);
  EXPECT_EQ(static_cast<size_t>(end - begin), content.size());
  EXPECT_EQ(upload.substr(static_cast<size_t>(begin), content.size()), content);
  ASSERT_EQ(part->get_Body(&text), S_OK);
  EXPECT_EQ(SysStringLen(text), content.size());
  EXPECT_EQ(text[0], static_cast<OLECHAR>(content[0]));
  EXPECT_EQ(text[content.size() - 1], static_cast<OLECHAR>(content.back()));
  SysFreeString(text);
  part->Release();
  uploads->Release();
}

// A read whose buffer cannot grow throws out of it; the file's descriptor is
// closed all the same. Run in a child whose address space is limited, so the
// growth fails for want of memory.
TEST(BodyFile, DescriptorClosedWhenTheBufferCannotGrow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's reserved address space does not fit a limit";
#else
  TempFolder tmp;
  const std::string path = tmp.Path() + "/sparse.bin";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB of holes, no disk
    ::close(fd);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // What the process maps now and 128 MiB more.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{128} << 20);
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const int before = OpenDescriptors();
    CBstrString name(path.c_str());
    bool threw = false;
    try {
      CByteBuffer out;
      ReadBodyFile(name, out);
    } catch (const CComException& e) {
      threw = e.hr == E_OUTOFMEMORY;
    }
    _exit(!threw ? 2 : OpenDescriptors() == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: descriptor left open, 2: no out-of-memory, 3: no limit";
#endif
}

}  // namespace
