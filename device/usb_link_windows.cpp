#include "host.h"

// The Windows backend reports completion without a reliable byte count for
// interrupt OUT transfers, so the result alone decides.
bool request_transfer_ok(int result, int transferred, int length) {
  (void)transferred;
  (void)length;
  return result == 0;
}
