#include <windows.h>

#include <libusb.h>

#include "host.h"

// The Windows backend reports completion without a reliable byte count for
// interrupt OUT transfers, so the result alone decides.
int failed_transfer_result() { return LIBUSB_ERROR_IO; }

bool request_transfer_ok(int result, int transferred, int length) {
  (void)transferred;
  (void)length;
  return result == 0;
}

const char *open_advice() {
  return "it needs the WinUSB driver bound to its interface 0 (WINUSB.txt "
         "tells how), and no other program may have it open";
}

void host_system(std::string *system, std::string *machine) {
  // GetVersionEx answers what the program's manifest claims, not what
  // runs; ntdll tells the truth.
  struct VersionInfo {
    ULONG size;
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platform;
    WCHAR service_pack[128];
  } version = {};
  version.size = sizeof version;
  using GetVersion = LONG(WINAPI *)(VersionInfo *);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version =
      ntdll != nullptr ? reinterpret_cast<GetVersion>(reinterpret_cast<void *>(
                             GetProcAddress(ntdll, "RtlGetVersion")))
                       : nullptr;
  *system = "Windows";
  if (get_version != nullptr && get_version(&version) == 0)
    *system += " " + std::to_string(version.major) + "." +
               std::to_string(version.minor) + "." +
               std::to_string(version.build);
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
  case PROCESSOR_ARCHITECTURE_AMD64:
    *machine = "x86_64";
    break;
  case PROCESSOR_ARCHITECTURE_ARM64:
    *machine = "aarch64";
    break;
  case PROCESSOR_ARCHITECTURE_INTEL:
    *machine = "i686";
    break;
  default:
    machine->clear();
  }
}
