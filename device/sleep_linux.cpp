#include <unistd.h>

#include "orvane.h"

void sleep_ms(unsigned int milliseconds) { usleep(milliseconds * 1000u); }
