// The English month abbreviations of HTTP dates, shared by the date header
// and the folder listing.
#pragma once

// "Jan" for 1 to "Dec" for 12; "" outside that range.
const char* MonthName(int month);
