// The random method's code in a library that a test loads and unloads.
#include "transport/Certificates.h"

extern "C" __attribute__((visibility("default"))) void ProbeInstallRandMethod() {
  ryn::tls::InstallSocketRandMethod();
}
