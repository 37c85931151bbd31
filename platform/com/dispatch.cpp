// Generic IDispatch over generated tables (rynplat/dispatch.h).
#include "rynplat/dispatch.h"
