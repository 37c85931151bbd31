// The certificate component's entry points and its one-class table.
#pragma once

#include "rynplat/comobj.h"

ryn::ClassTable& CertificateClassTable();
