"""The device library, loaded with ctypes, and the parts of orvane.h the
module calls: constants, structures and function signatures.

Nothing here decides anything about the board; it only tells ctypes how the
C functions look. A board is a handle of the library's, so that several
may be open at once; ctypes.CDLL (never PyDLL) lets go of the interpreter
lock for each call, so that calls on different boards run at once, and a
progress callback takes the lock again while it runs.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_uint8,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any, Dict, List, Optional, Tuple

from ._errors import Error

# Constants of orvane.h (the tests compare them with the header).
SLOT_SIZE = 0x100000
FLASH_SIZE = 0x1000000
SLOT_COUNT = FLASH_SIZE // SLOT_SIZE
MIN_CORE_SIZE = 42
CORE_NAME_SIZE = 64
ESCAPED_NAME_SIZE = 4 * CORE_NAME_SIZE + 1
PORT_PATH_SIZE = 32
SERIAL_SIZE = 128

OPEN_BUSY = -2
ORVANE_OPEN_BAD_DEVICE = -3
WAIT_EXPIRED = 1
WAIT_STOPPED = 2
CHOOSE_NONE = 1
CHOOSE_NO_MATCH = 2
CHOOSE_SEVERAL = 3
OP_STOPPED = -2

PHASE_NONE = 0
PHASE_ERASE = 1
PHASE_WRITE = 2
PHASE_READ = 3
PHASE_VERIFY = 4

IMAGE_OK = 0
IMAGE_CORE_TOO_SMALL = 1
IMAGE_TOO_LARGE = 2

SLOT_VALID = 0
SLOT_EMPTY = 1
SLOT_INVALID = 2
SLOT_OUTSIDE = 3

ALL_SLOTS = -1
BACKUP_OK = 0
BACKUP_NO_SLOT = 1
BACKUP_WRONG_SIZE = 2

ORVANE_LINK_PLAIN = 0
ORVANE_LINK_POSTED = 1


class OrvaneBoard(Structure):
    _fields_ = [
        ("bus", c_int),
        ("address", c_int),
        ("port_path", c_char * PORT_PATH_SIZE),
        ("serial", c_char * SERIAL_SIZE),
    ]


class OrvaneBoardMatch(Structure):
    _fields_ = [
        ("bus", c_int),
        ("address", c_int),
        ("port_path", c_char * PORT_PATH_SIZE),
    ]


class CoreInfo(Structure):
    _fields_ = [
        ("magic", c_uint8 * 4),
        ("version", c_uint32),
        ("core_length", c_uint32),
        ("core_offset", c_uint32),
        ("rom_length", c_uint32),
        ("rom_offset", c_uint32),
        ("name", c_char * CORE_NAME_SIZE),
        ("record_length", c_uint32),
        ("record_offset", c_uint32),
    ]


# A handle's progress callback: (user, fraction, position).
ProgressCallback = CFUNCTYPE(c_int, c_void_p, c_uint32, c_uint32)

# An open board: the library's OrvaneHandle, opaque.
_HANDLE = c_void_p
_MATCH_P = POINTER(OrvaneBoardMatch)
_INFO_P = POINTER(CoreInfo)
_U32_P = POINTER(c_uint32)
_I32_P = POINTER(c_int32)
_INT_P = POINTER(c_int)

# name: (result, argument types)
_SIGNATURES: Dict[str, Tuple[Any, List[Any]]] = {
    "orvane_usb_list_sorted": (c_int, [POINTER(OrvaneBoard), c_int]),
    "orvane_parse_device": (c_int, [c_char_p, _MATCH_P]),
    "orvane_usb_wait": (c_int, [_MATCH_P, c_int, c_void_p, POINTER(OrvaneBoard)]),
    "orvane_check_device": (c_int, [c_char_p]),
    "orvane_handle_open": (c_int, [c_char_p, c_int, POINTER(_HANDLE)]),
    "orvane_open_message": (c_int, [c_int, c_char_p, c_char_p, c_int]),
    "orvane_handle_close": (c_int, [_HANDLE]),
    "orvane_handle_usb_location": (c_int, [_HANDLE, _INT_P, _INT_P]),
    "orvane_handle_usb_lost": (c_int, [_HANDLE]),
    "orvane_handle_set_link_form": (c_int, [_HANDLE, c_int]),
    "orvane_handle_link_form": (c_int, [_HANDLE]),
    "orvane_parse_link_form": (c_int, [c_char_p]),
    "orvane_handle_getversion": (c_int, [_HANDLE, _I32_P, _I32_P]),
    "orvane_handle_readslotinfo": (c_int, [_HANDLE, c_uint32, _INFO_P]),
    "orvane_handle_readflash_slot": (c_int, [_HANDLE, c_void_p, c_uint32]),
    "orvane_handle_readflash_all": (c_int, [_HANDLE, c_void_p]),
    "orvane_handle_verifyflash": (c_int, [_HANDLE, c_char_p, c_uint32, c_uint32, _U32_P, _U32_P]),
    "orvane_handle_writeflash": (c_int, [_HANDLE, c_char_p, c_uint32, c_uint32]),
    "orvane_handle_writeflash_slots": (c_int, [_HANDLE, c_char_p, c_uint32, c_uint32, _U32_P]),
    "orvane_check_backup": (c_int, [c_int32, c_uint64]),
    "orvane_check_image": (c_int, [c_uint32, c_uint32]),
    "orvane_check_name": (c_int, [c_char_p, c_uint32]),
    "orvane_core_name": (None, [c_char_p, c_void_p]),
    "orvane_build_slot_image": (
        c_uint32,
        [c_void_p, c_char_p, c_uint32, c_char_p, c_uint32, c_char_p],
    ),
    "orvane_escape_name": (None, [c_char_p, c_void_p]),
    "orvane_handle_extract_info": (c_int, [_HANDLE, c_uint32, _INFO_P]),
    "orvane_handle_extract": (c_int, [_HANDLE, c_uint32, _INFO_P, c_void_p, c_void_p]),
    "orvane_handle_startcore": (c_int, [_HANDLE, c_int32]),
    "orvane_handle_setjtagslot": (c_int, [_HANDLE, c_int32]),
    "orvane_handle_start_bootloader": (c_int, [_HANDLE]),
    "orvane_handle_read_memory": (c_int, [_HANDLE, c_void_p, c_uint32, c_uint32]),
    "orvane_handle_write_memory": (c_int, [_HANDLE, c_char_p, c_uint32, c_uint32]),
    "orvane_check_memory": (c_int, [c_uint32, c_uint64]),
    "orvane_handle_set_progress": (None, [_HANDLE, c_uint32, ProgressCallback, c_void_p]),
    "orvane_handle_progress_get_phase": (c_int, [_HANDLE, _U32_P, _U32_P]),
    "orvane_request_stop": (None, []),
    "orvane_clear_stop": (c_int, []),
    "orvane_handle_request_stop": (None, [_HANDLE]),
    "orvane_handle_clear_stop": (c_int, [_HANDLE]),
}

_loaded: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library_name() -> str:
    """The file the module loads: ORVANE_LIBRARY, else the platform's name
    of the installed library."""
    given = os.environ.get("ORVANE_LIBRARY")
    if given:
        return given
    return "orvane.dll" if sys.platform == "win32" else "liborvane.so.0"


def load() -> ctypes.CDLL:
    """The device library, loaded on first use and declared for ctypes."""
    global _loaded
    with _loading:
        if _loaded is not None:
            return _loaded
        name = library_name()
        try:
            if sys.platform == "win32" and not os.environ.get("ORVANE_LIBRARY"):
                # The folder of the Windows zip on PATH is enough, as for
                # its programs.
                library = ctypes.CDLL(name, winmode=0)
            else:
                library = ctypes.CDLL(name)
        except OSError as error:
            raise Error(
                f"cannot load the device library {name!r} ({error}); install "
                "the orvane package, or name the library file in ORVANE_LIBRARY"
            ) from None
        for function, (result, arguments) in _SIGNATURES.items():
            try:
                entry = getattr(library, function)
            except AttributeError:
                raise Error(
                    f"the device library {name!r} has no {function}: it is "
                    "older than this module; install orvane of the same version"
                ) from None
            entry.restype = result
            entry.argtypes = arguments
        _loaded = library
        return library
