// Requests and replies as the library's operations exchange them: each
// request built whole, each reply awaited for as long as its opcode takes.
// Every report goes through the board's link (ops::writedata and
// ops::readdata, or the posted form).
#ifndef ORVANE_EXCHANGE_H
#define ORVANE_EXCHANGE_H

#include <stdint.h>

#include "handle.h"
#include "orvane.h"

// Starts a request in report: opcode in byte 0, every other byte zero.
void begin_request(Report report, uint8_t opcode);

// Sends report, a request the board does not answer (the address commands,
// the FPGA reset, the bootloader start) or the first of several. 0 when it
// went out whole.
int send_request(OrvaneHandle &board, const Report report);

// Reads the reply to a request with opcode into report, with that opcode's
// time-out. 0 when a whole reply came. A reply whose byte 0 is not opcode
// answers an earlier request: it is thrown away, and the read goes on for
// what is left of the time-out.
int read_reply(OrvaneHandle &board, Report report, uint8_t opcode);

// Sends the request in report and reads its reply into report, after the
// pause and with the time-out of the request's opcode. The reply is read
// even when sending failed: a request whose transfer timed out or went
// short may still have reached the board, and its reply, left unread, would be
// taken for the answer to the next request. So the reply alone decides: 0 when
// it came whole, else -1 (also, with nothing sent, for an opcode the board does
// not answer). As read_reply() does, it takes only a reply of the request's
// own opcode, within the same window.
//
// In the link's posted form the reply's transfer is already submitted when
// sending fails, and the same rule holds: it is awaited for the same time
// and decides alike, with the same messages. What came for a request whose
// transfer failed is this exchange's to take or to fail on, never the next
// request's: the transfer ends (completed, or cancelled and finished) before
// exchange() returns.
int exchange(OrvaneHandle &board, Report report);

#endif
