"""Long library calls, run so that a Ctrl-C or an exception in a progress
callback only asks them to stop where stopping is safe.

A ctypes call does not come back to the interpreter before it returns: a
Ctrl-C meanwhile would be seen only afterwards, and an exception raised in a
ctypes callback would be printed and dropped. So a long call runs on a worker
thread while the calling thread waits. A Ctrl-C reaches the waiting thread,
which asks the library to stop at its next safe point (between two blocks of
a read, between two slots of a restore, never inside a slot's erase and
write); an exception in the progress callback, which runs on the worker,
makes the same request. When the call has returned, the first of them is
raised by the caller.

Several boards may run calls at once, each from a thread of the caller's.
A Ctrl-C is the process's: it asks every board to stop (each finishes the
slot it writes) and every call it stopped raises KeyboardInterrupt. A
progress callback's exception is its board's: it stops that board's call
alone.
"""

from __future__ import annotations

import itertools
import os
import signal
import sys
import threading
from ctypes import byref, c_uint32
from typing import Any, Callable, Dict, Optional, Set, Tuple

from . import _library as L
from ._errors import BadInput

# progress(phase, done, total)
Progress = Callable[[str, int, int], Any]

PHASE_NAMES = {
    L.PHASE_ERASE: "erase",
    L.PHASE_WRITE: "write",
    L.PHASE_READ: "read",
    L.PHASE_VERIFY: "verify",
}

# Enough reports for a smooth bar, few enough to cost nothing.
_SCALE = 1000
# How long the waiting thread sleeps between looks at the worker: where a
# Ctrl-C cannot interrupt the wait (Windows), its longest delay.
_WAIT_SLICE = 0.25

_workers: Set[int] = set()

# The calls under way in the process. The library's stop request is the
# process's: it is withdrawn only when no call runs, so that one board's
# call ending does not take back a Ctrl-C that another board's has still to
# see. _interrupted is that Ctrl-C.
_state = threading.RLock()
_running = 0
_interrupted: Optional[BaseException] = None

# The calls whose boards report progress, by the user pointer their handle
# was given: one callback for every board, which outlives them all.
_reporting: Dict[int, "Call"] = {}
_keys = itertools.count(1)


@L.ProgressCallback
def _report(user: Optional[int], fraction: int, position: int) -> int:
    call = _reporting.get(user or 0)
    if call is not None:
        call._on_progress()
    return 0


def link_form() -> int:
    """How the library is to carry a request and its reply, as orvane
    chooses it: ORVANE_LINK names the form, plain or posted; unset or empty,
    it is plain. Refused before anything is sent when it names neither."""
    text = os.environ.get("ORVANE_LINK", "")
    form = L.ORVANE_LINK_PLAIN
    if text:
        form = -1 if "\0" in text else L.load().orvane_parse_link_form(text.encode("utf-8", "replace"))
    if form < 0:
        raise BadInput(f"bad link form {text!r} (ORVANE_LINK): expected plain or posted")
    return form


def _begin(library: Any) -> None:
    global _running, _interrupted
    with _state:
        if _running == 0:
            library.orvane_clear_stop()
            _interrupted = None
        _running += 1


def _end(library: Any) -> Optional[BaseException]:
    """The Ctrl-C that reached the calls while this one ran, if any."""
    global _running, _interrupted
    with _state:
        _running -= 1
        interrupted = _interrupted
        if _running == 0:
            library.orvane_clear_stop()
            _interrupted = None
    return interrupted


def _interrupt_every_call(library: Any, reason: BaseException) -> None:
    global _interrupted
    with _state:
        if _interrupted is None:
            _interrupted = reason
    library.orvane_request_stop()


def in_worker() -> bool:
    """Whether the caller is a worker, that is a progress callback."""
    return threading.get_ident() in _workers


def phase_name(phase: int) -> str:
    return PHASE_NAMES.get(phase, "")


class Call:
    """One long library call on a board (``handle``; None for a wait for a
    board, which only a Ctrl-C stops). ``notice`` is printed on standard
    error when a Ctrl-C arrives during an erase or write that will be
    finished first."""

    def __init__(self, handle: Any, progress: Optional[Progress], notice: str = "") -> None:
        self._library = L.load()
        self._handle = handle
        self._progress = progress
        self._notice = notice
        self._noticed = False
        self._callback_failed = False
        self._phase = L.PHASE_NONE
        self._result = 0
        self._failure: Optional[BaseException] = None
        # The Ctrl-C or the callback's exception that asked for the stop.
        self.pending: Optional[BaseException] = None

    def run(self, function: Any, *arguments: Any) -> int:
        """Runs function(*arguments) and returns its result; self.pending
        holds what asked it to stop, if anything did."""
        library = self._library
        handle = self._handle
        _begin(library)
        key = next(_keys)
        if handle is not None:
            library.orvane_handle_clear_stop(handle)
            _reporting[key] = self
            library.orvane_handle_set_progress(handle, _SCALE, _report, key)
        previous = self._catch_interrupts()
        worker = threading.Thread(
            target=self._work, args=(function, arguments), name="orvane", daemon=True
        )
        try:
            worker.start()
            # Left only once the worker is done: whatever happens here, the
            # library is never left running on its own.
            while True:
                try:
                    while worker.is_alive():
                        worker.join(_WAIT_SLICE)
                    break
                except BaseException as stop:  # a handler of the program's own
                    self._ask_to_stop(stop)
        finally:
            if handle is not None:
                library.orvane_handle_set_progress(handle, 100, L.ProgressCallback(), None)
                library.orvane_handle_clear_stop(handle)
                _reporting.pop(key, None)
            interrupted = _end(library)
            if self.pending is None:
                self.pending = interrupted
            # Last: a Ctrl-C not yet handled raises KeyboardInterrupt from
            # here on, with the library done and tidy.
            if previous is not None:
                signal.signal(signal.SIGINT, previous)
        if self._failure is not None:
            raise self._failure
        return self._result

    def _catch_interrupts(self) -> Any:
        """Replaces Python's own Ctrl-C handler, which would raise
        KeyboardInterrupt wherever the waiting thread happens to be, with one
        that only asks for the stop. Returns the handler to put back."""
        if threading.current_thread() is not threading.main_thread():
            return None
        if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return None
        return signal.signal(signal.SIGINT, self._on_interrupt)

    def _on_interrupt(self, signum: int, frame: Any) -> None:
        self._ask_to_stop(KeyboardInterrupt())

    def _ask_to_stop(self, reason: BaseException) -> None:
        if self.pending is None:
            self.pending = reason
        if isinstance(reason, KeyboardInterrupt) or self._handle is None:
            _interrupt_every_call(self._library, reason)
        else:
            self._library.orvane_handle_request_stop(self._handle)
        if (
            isinstance(reason, KeyboardInterrupt)
            and self._notice
            and not self._noticed
            and self._phase in (L.PHASE_ERASE, L.PHASE_WRITE)
        ):
            self._noticed = True
            print(self._notice, file=sys.stderr, flush=True)

    def _work(self, function: Any, arguments: Tuple[Any, ...]) -> None:
        _workers.add(threading.get_ident())
        try:
            # Ctrl-C is the waiting thread's, where it interrupts the wait.
            if hasattr(signal, "pthread_sigmask"):
                signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            self._result = function(*arguments)
        except BaseException as failure:
            self._failure = failure
        finally:
            _workers.discard(threading.get_ident())

    def _on_progress(self) -> None:
        # Runs on the worker, inside the library: nothing may escape.
        try:
            done = c_uint32()
            total = c_uint32()
            self._phase = self._library.orvane_handle_progress_get_phase(self._handle, byref(done), byref(total))
            if self._progress is not None and not self._callback_failed:
                self._progress(phase_name(self._phase), done.value, total.value)
        except BaseException as error:
            self._callback_failed = True
            self._ask_to_stop(error)


def run(
    handle: Any, progress: Optional[Progress], function: Any, *arguments: Any, notice: str = ""
) -> Tuple[int, Optional[BaseException]]:
    """Runs a long library call on a board: its result, and what asked it
    to stop."""
    call = Call(handle, progress, notice)
    result = call.run(function, *arguments)
    return result, call.pending
