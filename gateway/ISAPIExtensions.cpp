#include "gateway/ISAPIExtensions.h"

#include "frame/ClassTable.h"

RYN_OBJECT_ENTRY(kRowISAPIExtensions, CISAPIExtensions);
