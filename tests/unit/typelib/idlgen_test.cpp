// The generator refuses malformed IDL with the file and line of the fault
// instead of writing a header that would not compile or dispatch wrongly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the IDL generator as a separate program on small malformed interfaces and checks its exit
// status and error text. Generate wraps a body in a library, runs the tool in its own temporary
// directory and hands back both results. The table gives one fault per row, and a well-formed
// interface at the end shows that the shared wrapping is not what gets refused.
struct Result {
  int status;
  std::string err;
};

Result Generate(const std::string& body) {
  char dir[] = "/tmp/idlgen_testXXXXXX";
  if (!mkdtemp(dir)) return {-1, "mkdtemp"};
  std::string d = dir, idl = d + "/t.idl", err = d + "/err.txt";
  std::ofstream(idl) << "[uuid(11111111-2222-3333-4444-555555555555)]\nlibrary L\n{\n" << body << "\n};\n";
  std::string cmd = std::string(IDLGEN_PATH) + " " + idl + " " + d + " t 2>" + err;
  int rc = std::system(cmd.c_str());
  std::stringstream ss;
  ss << std::ifstream(err).rdbuf();
  std::system(("rm -rf " + d).c_str());
  // A generator ended by a signal gives -1, which matches neither the 1 of a refusal nor the 0 of
  // success.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

const char* kItf =
    "[object, uuid(11111111-2222-3333-4444-555555555556), dual]\n"
    "interface IX : IDispatch\n{\n";

TEST(Idlgen, RejectsMalformedDefinitions) {
  struct Case {
    const char* what;
    std::string members;
    const char* message;
  } cases[] = {
      {"unknown type", "  [id(1)] HRESULT F([in] ulong N);", "t.idl:7: unknown type 'ulong'"},
      {"retval not last", "  [id(1)] HRESULT F([out, retval] long* A, [in] long B);", "[retval] must be the last"},
      {"out by value", "  [id(1)] HRESULT F([out] long A);", "must be a pointer"},
      {"propget without retval", "  [propget, id(1)] HRESULT P([in] long A);", "needs an [out, retval]"},
      {"put without value", "  [propput, id(1)] HRESULT P();", "a put takes its value"},
      {"id shared by two names", "  [id(1)] HRESULT F();\n  [id(1)] HRESULT G();", "id 1 used by F and G"},
      {"member twice", "  [id(1)] HRESULT F();\n  [id(2)] HRESULT F();", "F declared twice"},
      {"optional not variant", "  [id(1)] HRESULT F([in, optional] long A);", "needs VARIANT"},
      {"bad uuid", "", "malformed uuid"},
  };
  for (const Case& c : cases) {
    std::string itf = kItf;
    // Z is no hex digit, and the replacement keeps the uuid's length, so only the digit is wrong.
    if (std::string(c.what) == "bad uuid") itf.replace(itf.find("5556"), 4, "55Z6");
    Result r = Generate(itf + c.members + "\n};");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  // The same interface, well formed, generates.
  Result ok = Generate(std::string(kItf) + "  [id(1)] HRESULT F([in, optional] VARIANT A);\n};");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
