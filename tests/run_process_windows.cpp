// The Windows form of run_process.h: CreateProcess with the streams in
// files, for the tests built as Windows programs.
#include "run_process_windows.h"
#include "run_process.h"

#include "command_line_windows.h"

// Pseudo consoles came with Windows 10 1809.
#define NTDDI_VERSION 0x0A000006
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string without_crlf(const std::string &text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      plain += text[i];
  return plain;
}

// The inherited environment with the additions, as CreateProcess takes it:
// NAME=value strings, each ending in a zero, and one more zero at the end.
std::string environment_block(const std::map<std::string, std::string> &add) {
  std::map<std::string, std::string> variables;
  char *inherited = GetEnvironmentStringsA();
  for (const char *entry = inherited; *entry != '\0';
       entry += strlen(entry) + 1) {
    std::string text = entry;
    // Entries such as "=C:=C:\dir" (a drive's current directory) begin
    // with '=': their name runs to the second one.
    size_t equals = text.find('=', 1);
    if (equals == std::string::npos)
      continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsA(inherited);
  for (const auto &entry : add)
    variables[entry.first] = entry.second;
  std::string block;
  for (const auto &entry : variables)
    block += entry.first + "=" + entry.second + '\0';
  block += '\0';
  return block;
}

HANDLE open_for_child(const std::string &path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileA(
      path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
      write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open " + path);
  return handle;
}

} // namespace

TempDir::TempDir() {
  std::random_device entropy;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "orvane-test-%08x",
             static_cast<unsigned>(entropy()));
    fs::path candidate = base / name;
    if (fs::create_directory(candidate)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

namespace {

// A console of its own for the child, without a window: what the child
// reads from it are the keys written to `keys_`; what it draws there is
// read and dropped, or the console would stall once the pipe is full.
class PseudoConsole {
public:
  PseudoConsole() {
    HANDLE screen = nullptr, screen_write = nullptr;
    if (!CreatePipe(&keys_read_, &keys_, nullptr, 0) ||
        !CreatePipe(&screen, &screen_write, nullptr, 0))
      throw std::runtime_error("CreatePipe failed");
    if (FAILED(CreatePseudoConsole({80, 25}, keys_read_, screen_write, 0,
                                   &console_)))
      throw std::runtime_error("CreatePseudoConsole failed");
    CloseHandle(screen_write);
    // Detached: the console host may take its time to end, and the read
    // ends only then.
    std::thread([screen] {
      char buffer[4096];
      DWORD count = 0;
      while (ReadFile(screen, buffer, sizeof buffer, &count, nullptr) &&
             count > 0) {
      }
      CloseHandle(screen);
    }).detach();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size) ||
        !UpdateProcThreadAttribute(list(), 0,
                                   PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                   console_, sizeof console_, nullptr, nullptr))
      throw std::runtime_error("cannot attach a pseudo console");
  }
  ~PseudoConsole() {
    DeleteProcThreadAttributeList(list());
    ClosePseudoConsole(console_);
    CloseHandle(keys_);
    CloseHandle(keys_read_);
  }
  PseudoConsole(const PseudoConsole &) = delete;
  PseudoConsole &operator=(const PseudoConsole &) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
  }
  void type(const std::string &keys) {
    DWORD written = 0;
    if (!WriteFile(keys_, keys.data(), static_cast<DWORD>(keys.size()),
                   &written, nullptr) ||
        written != keys.size())
      throw std::runtime_error("cannot type into the pseudo console");
  }

private:
  HANDLE keys_read_ = nullptr, keys_ = nullptr;
  HPCON console_ = nullptr;
  std::vector<char> attributes_;
};

ProcessResult run(const std::string &program,
                  const std::vector<std::string> &args,
                  const ProcessOptions &options, const std::string *keys) {
  TempDir scratch;
  const std::string in_path = scratch.path() + "\\stdin";
  const std::string out_path = scratch.path() + "\\stdout";
  const std::string err_path = scratch.path() + "\\stderr";
  scratch.write("stdin", options.input);

  // The child may start in another directory: name the program fully.
  std::string full_program = fs::absolute(program).string();
  std::string command_line = command_line_argument(full_program);
  for (const std::string &arg : args)
    command_line += " " + command_line_argument(arg);
  std::string environment = environment_block(options.env);

  STARTUPINFOEXA startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  // A closed standard input is no handle at all.
  startup.StartupInfo.hStdInput =
      options.close_input ? nullptr : open_for_child(in_path, false);
  startup.StartupInfo.hStdOutput = open_for_child(out_path, true);
  startup.StartupInfo.hStdError = open_for_child(err_path, true);
  DWORD flags = 0;
  std::unique_ptr<PseudoConsole> console;
  if (keys != nullptr) {
    console = std::make_unique<PseudoConsole>();
    startup.lpAttributeList = console->list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessA(
      full_program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
      environment.data(), options.cwd.empty() ? nullptr : options.cwd.c_str(),
      &startup.StartupInfo, &process);
  if (startup.StartupInfo.hStdInput != nullptr)
    CloseHandle(startup.StartupInfo.hStdInput);
  CloseHandle(startup.StartupInfo.hStdOutput);
  CloseHandle(startup.StartupInfo.hStdError);
  if (!started)
    throw std::runtime_error("CreateProcess failed for " + full_program);
  CloseHandle(process.hThread);
  if (console)
    console->type(*keys);

  ProcessResult result;
  DWORD timeout = static_cast<DWORD>(options.timeout_s) * 1000;
  if (WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    result.signal = 9; // as the Linux form reports a kill
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // exit(-1) leaves 0xFFFFFFFF; a POSIX parent sees the low byte, 255.
    result.status = static_cast<int>(code & 0xFF);
  }
  CloseHandle(process.hProcess);
  console.reset();
  // The run-time writes every line feed of a text stream as CR LF; undoing
  // that gives the bytes the program printed.
  result.out = without_crlf(scratch.read("stdout"));
  result.err = without_crlf(scratch.read("stderr"));
  return result;
}

} // namespace

ProcessResult run_process(const std::string &program,
                          const std::vector<std::string> &args,
                          const ProcessOptions &options) {
  return run(program, args, options, nullptr);
}

ProcessResult run_process_with_keys(const std::string &program,
                                    const std::vector<std::string> &args,
                                    const std::string &keys,
                                    const ProcessOptions &options) {
  return run(program, args, options, &keys);
}
