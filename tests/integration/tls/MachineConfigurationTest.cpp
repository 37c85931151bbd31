// The machine's OpenSSL configuration never reaches the components. The
// library reads that file at most once per process, so each case is a host
// process of its own, started under a file that allows the P-384 group only;
// its client offers X25519 alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/integration/tls/ChildProcess.h"
#include "tests/unit/tls/TestCerts.h"

TEST(MachineConfiguration, IsNeverRead) {
  const auto& c = testcerts::Get();
  const std::string conf = ::testing::TempDir() + "ryn-openssl-" + std::to_string(getpid()) + ".cnf";
  std::ofstream(conf) << "openssl_conf = init\n"
                         "[init]\nssl_conf = ssl\n"
                         "[ssl]\nsystem_default = defaults\n"
                         "[defaults]\nGroups = P-384\n";
  struct Case {
    const char* first;  // what touches the library first
    int exitCode;       // 0: the client's group was accepted
  } const cases[] = {
      {"server", 0},
      {"certificate", 0},
      // The file read on purpose: it does keep X25519 out.
      {"loaded", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.first);
    harness::Command r = harness::Run(
        {"env", "OPENSSL_CONF=" + conf, CONFIG_PROBE_PATH, k.first, c.serverCert, c.serverKey}, "", 60);
    ASSERT_TRUE(WIFEXITED(r.Status)) << r.Output;
    EXPECT_EQ(WEXITSTATUS(r.Status), k.exitCode) << r.Output;
  }
  ::unlink(conf.c_str());
}
