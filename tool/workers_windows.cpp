// Worker processes on Windows: this program started again through
// CreateProcessW, its standard output and error read through pipes by a
// thread each, which put what they read into one queue that wait() takes
// from with a time-out; a worker that hangs holds only its own threads.
//
// Stop requests. A worker is started without a console (DETACHED_PROCESS)
// and as the root of a process group of its own (CREATE_NEW_PROCESS_GROUP),
// so that no console event, a Ctrl-C or Ctrl-Break typed or the window
// closed, reaches it from the console; the layer gets each one and writes
// it on, as a line "stop SIGNAL", to every worker's standard input, which a
// thread of the worker reads and hands to the same handling as a console
// event (stop_signals_request). So each worker gets each request exactly
// once, with the signal the layer got, as on Linux. GenerateConsoleCtrlEvent
// was the other way: it needs the workers on the layer's console, where a
// typed Ctrl-Break (and the close of the window) would then reach each of
// them twice, it can send a process group only CTRL_BREAK_EVENT, so that a
// worker could not tell a Ctrl-C from a Ctrl-Break, and a layer started
// without a console (from a service, a CI runner, wine without a terminal)
// could send nothing. A pipe works wherever the workers do.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "command_line_windows.h"
#include "many.h"
#include "stop_signals.h"

namespace tool {
namespace workers {

namespace {

struct Worker {
  HANDLE process = nullptr;
  HANDLE input = nullptr; // the write end of the worker's standard input
  int open = 2;           // streams not yet at their end
  std::string out_text;   // an incomplete line
  std::string err_text;
};

// What a reading thread has read: a piece of a stream, or its end.
struct Piece {
  int worker;
  bool out;
  bool end;
  std::string text;
};

std::mutex queue_lock;
std::condition_variable queue_filled;
std::deque<Piece> queue;

std::map<int, Worker> live;
int next_number = 0;

// The console handler runs on a thread of its own: what it reads and
// writes is under this lock.
std::mutex stop_lock;
std::map<int, HANDLE> inputs; // every live worker's standard input
int first_signal = 0;
int signal_count = 0;

std::string last_error() {
  DWORD code = GetLastError();
  char *text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string message =
      length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr)
    LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::wstring self_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(),
                                      static_cast<DWORD>(path.size()));
    if (length == 0)
      fail(kBoardFailed, "cannot tell where this program is to start it "
                         "for each board: " +
                             last_error());
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The arguments came from the command line in the ANSI code page, as the
// run-time gave them to main; the worker's run-time turns them back.
std::wstring wide(const std::string &text) {
  if (text.empty())
    return std::wstring();
  int length = MultiByteToWideChar(CP_ACP, 0, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      converted.data(), length);
  return converted;
}

// The run-time writes a text stream's line feeds as CR LF.
void take_line_ends(std::string &text) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      text[kept++] = text[i];
  text.resize(kept);
}

void read_stream(int worker, bool out, HANDLE stream) {
  char buffer[8192];
  DWORD got = 0;
  while (ReadFile(stream, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    std::lock_guard<std::mutex> hold(queue_lock);
    queue.push_back({worker, out, false, std::string(buffer, got)});
    queue_filled.notify_one();
  }
  CloseHandle(stream);
  std::lock_guard<std::mutex> hold(queue_lock);
  queue.push_back({worker, out, true, std::string()});
  queue_filled.notify_one();
}

// Writes the request on to one worker; a worker that ended has closed its
// end, and the write fails without harm.
void pass_on(HANDLE input, int signal) {
  char line[32];
  int length = std::snprintf(line, sizeof line, "stop %d\n", signal);
  DWORD written = 0;
  WriteFile(input, line, static_cast<DWORD>(length), &written, nullptr);
}

BOOL WINAPI on_stop(DWORD event) {
  const int signal = stop_signals_number(event);
  std::lock_guard<std::mutex> hold(stop_lock);
  if (first_signal == 0)
    first_signal = signal;
  ++signal_count;
  for (const auto &entry : inputs)
    pass_on(entry.second, signal);
  return TRUE;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

void close_pipe(Pipe &pipe) {
  for (HANDLE *end : {&pipe.read, &pipe.write})
    if (*end != nullptr) {
      CloseHandle(*end);
      *end = nullptr;
    }
}

// A pipe whose end `child_reads` (or else the other) the worker inherits.
bool make_pipe(Pipe &pipe, bool child_reads) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&pipe.read, &pipe.write, &inherit, 0))
    return false;
  return SetHandleInformation(child_reads ? pipe.write : pipe.read,
                              HANDLE_FLAG_INHERIT, 0) != 0;
}

// The worker's side: stop requests passed on by the layer.
void read_stops() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::string text;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
    std::size_t end;
    while ((end = text.find('\n')) != std::string::npos) {
      int signal = 0;
      if (std::sscanf(text.c_str(), "stop %d", &signal) == 1 && signal > 0)
        stop_signals_request(signal);
      text.erase(0, end + 1);
    }
  }
  // A layer that went away leaves the worker to finish on its own.
}

} // namespace

int start(const std::vector<std::string> &args) {
  static const std::wstring self = self_path();
  std::wstring line = command_line_argument(self);
  for (const std::string &arg : args)
    line += L" " + command_line_argument(wide(arg));

  Pipe in, out, err;
  if (!make_pipe(in, true) || !make_pipe(out, false) ||
      !make_pipe(err, false)) {
    std::string why = last_error();
    for (Pipe *pipe : {&in, &out, &err})
      close_pipe(*pipe);
    fail(kBoardFailed, "cannot start a worker: " + why);
  }
  // The worker inherits its three ends and nothing else of this program's
  // that could be inherited (its own standard streams, a station's log).
  HANDLE inherited[] = {in.read, out.write, err.write};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  const bool listed =
      InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                inherited, sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read;
  startup.StartupInfo.hStdOutput = out.write;
  startup.StartupInfo.hStdError = err.write;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process = {};
  BOOL started =
      listed &&
      CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                         EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &process);
  const std::string why = started ? std::string() : last_error();
  if (listed)
    DeleteProcThreadAttributeList(list);
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err.write);
  if (!started) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    CloseHandle(err.read);
    fail(kBoardFailed, "cannot start a worker: " + why);
  }
  CloseHandle(process.hThread);

  const int number = next_number++;
  Worker worker;
  worker.process = process.hProcess;
  worker.input = in.write;
  live[number] = worker;
  {
    std::lock_guard<std::mutex> hold(stop_lock);
    inputs[number] = in.write;
  }
  std::thread(read_stream, number, true, out.read).detach();
  std::thread(read_stream, number, false, err.read).detach();
  return number;
}

std::vector<Output> wait(int timeout_ms) {
  std::vector<Output> outputs;
  std::deque<Piece> pieces;
  {
    std::unique_lock<std::mutex> hold(queue_lock);
    queue_filled.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                          [] { return !queue.empty(); });
    pieces.swap(queue);
  }
  for (Piece &piece : pieces) {
    Worker &worker = live[piece.worker];
    std::string &text = piece.out ? worker.out_text : worker.err_text;
    text += piece.text;
    if (piece.end)
      --worker.open;
    if (piece.out) {
      std::size_t end;
      while ((end = text.find('\n')) != std::string::npos) {
        Output output;
        output.worker = piece.worker;
        output.line = text.substr(0, end);
        if (!output.line.empty() && output.line.back() == '\r')
          output.line.pop_back();
        text.erase(0, end + 1);
        outputs.push_back(output);
      }
    }
  }
  for (auto it = live.begin(); it != live.end();) {
    Worker &worker = it->second;
    if (worker.open > 0) {
      ++it;
      continue;
    }
    // Both streams are at their end: the worker is ending, if not gone.
    WaitForSingleObject(worker.process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(worker.process, &code);
    CloseHandle(worker.process);
    {
      std::lock_guard<std::mutex> hold(stop_lock);
      inputs.erase(it->first);
      CloseHandle(worker.input);
    }
    Output output;
    output.worker = it->first;
    output.ended = true;
    // An exception that ended the worker (an access violation, a stack
    // overflow) is its NTSTATUS code, where Linux would name a signal;
    // there is no exit status then.
    output.signalled = (code & 0xC0000000u) == 0xC0000000u;
    if (output.signalled) {
      char how[32];
      std::snprintf(how, sizeof how, "exception 0x%08lX",
                    static_cast<unsigned long>(code));
      output.how = how;
      output.status = kBoardFailed;
    } else {
      output.status = static_cast<int>(code & 0xFF);
    }
    take_line_ends(worker.err_text);
    output.err = worker.err_text;
    outputs.push_back(output);
    it = live.erase(it);
  }
  return outputs;
}

int running() { return static_cast<int>(live.size()); }

void catch_stops() {
  // Called after the handling of a single board's stop requests was
  // installed: the handler added last is called first, and this one ends
  // the search.
  SetConsoleCtrlHandler(on_stop, TRUE);
}

void become_worker() { std::thread(read_stops).detach(); }

int stop_signal() {
  std::lock_guard<std::mutex> hold(stop_lock);
  return first_signal;
}

int stops() {
  std::lock_guard<std::mutex> hold(stop_lock);
  return signal_count;
}

// A console that draws the escape sequences the lines are redrawn with;
// an older one, which cannot, gets a line per phase as a file does.
bool terminal() {
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(console, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
             0;
}

int terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 20)
      return width;
  }
  return 80;
}

} // namespace workers
} // namespace tool
