#include <windows.h>

#include "host.h"
#include "orvane.h"

void sleep_ms(unsigned int milliseconds) { Sleep(milliseconds); }

uint64_t clock_ms() { return GetTickCount64(); }
