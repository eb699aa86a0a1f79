#include "host.h"

// A request that moved fewer bytes than the report holds did not reach the
// board whole.
bool request_transfer_ok(int result, int transferred, int length) {
  return result == 0 && transferred == length;
}
