#include "gateway/ISAPIExtension.h"

#include "frame/ClassTable.h"

RYN_OBJECT_ENTRY(kRowISAPIExtension, CISAPIExtension);
