#include <windows.h>

#include "orvane.h"

void sleep_ms(unsigned int milliseconds) { Sleep(milliseconds); }
