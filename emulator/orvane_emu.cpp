// orvane-emu: runs a program against emulated Orvanes on an emulated USB
// bus. The program is started under umockdev's preload library, so that the
// system's libusb finds the board and talks usbdevfs to it; every ioctl on
// the board's node comes back here and is answered by the board model.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "capture_timing.h"
#include "replay.h"
#include "usbdevfs_board.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif
// The library that gives each program's uevent socket a name of its own.
#ifndef ORVANE_EMU_NETLINK
#error "ORVANE_EMU_NETLINK must be set by the build"
#endif

extern char **environ;

namespace {

const char kPreload[] = "libumockdev-preload.so.0";
const int kStatusUsage = 2;
const int kStatusCannotRun = 127;
// The program did not do what the replayed capture recorded; no program
// of ours ends with this status.
const int kStatusReplay = 99;
// How long an ended launcher waits for its child before killing it.
const int kGraceMs = 5000;

volatile sig_atomic_t stop_signal = 0;
volatile pid_t child_pid = 0;

// How often the launcher looks for a board to plug in or pull out.
const int kTickUs = 5000;

// Reachable until exit: umockdev's worker thread may still touch them while
// the process ends.
std::vector<emu::Board *> boards;
std::vector<emu::UsbdevfsBoard *> usb_boards;
// The device number the bus gave last.
int last_devnum = 1;

void usage(FILE *out) {
  std::fprintf(
      out,
      "usage: orvane-emu [options] -- COMMAND [ARGS...]\n"
      "Runs COMMAND with emulated Orvanes (USB %04x:%04x) on an emulated\n"
      "USB bus; COMMAND reaches them through the system's libusb. Exits with\n"
      "COMMAND's status (128+N if signal N ended it), 2 on wrong options\n"
      "or a capture that cannot be replayed, 127 if COMMAND cannot be\n"
      "started, 99 if a replay found COMMAND doing otherwise than the\n"
      "capture.\n"
      "Ctrl-C is COMMAND's to handle: typed on the terminal it reaches\n"
      "COMMAND directly, sent to orvane-emu alone it is passed on, and the\n"
      "boards stay until COMMAND ends. SIGTERM and SIGHUP are passed on and\n"
      "end COMMAND by force after 5 s.\n"
      "\n"
      "  -h, --help          this help\n"
      "  --stats             print the ioctl counts and this process's CPU\n"
      "                      time on standard error at the end; with "
      "--frames also\n"
      "                      the replies and the frames they took from "
      "their requests'\n"
      "                      frames\n"
      "%s"
      "\n"
      "Through the real libusb:\n"
      "  --link-fault open     the device node refuses to open (as without\n"
      "                        access rights)\n"
      "  --link-fault claim    claiming interface 0 fails as busy\n"
      "  --link-fault release  releasing interface 0 fails (libusb reports\n"
      "                        LIBUSB_ERROR_OTHER)\n"
      "  --link-fault init, get-device and descriptor cannot happen with a\n"
      "  device present and are refused.\n"
      "  --fault ...:error=CODE takes -1 (IO), -4 (NO_DEVICE), -7 (TIMEOUT),\n"
      "  -8 (OVERFLOW), -9 (PIPE) or -11 (NO_MEM), the codes libusb can\n"
      "  report for a transfer. A transfer that times out stays outstanding\n"
      "  until libusb's own time-out gives it up; a reply that is not ready\n"
      "  by then goes to the next IN transfer.\n"
      "  A board plugged in or pulled out is announced with a udev event.\n"
      "\n"
      "Replay (--replay CAPTURE): the board answers from a recorded session\n"
      "instead of the model; the other board options stay the board's\n"
      "(serial number, link faults, log), those of the model are refused.\n"
      "The capture is pcapng or pcap, link type 220 or 189 (Linux usbmon,\n"
      "as orvane --record, ORVANE_RECORD and Wireshark on Linux write them)\n"
      "or 249 (USBPcap, Windows); its interrupt transfers on endpoints 0x02\n"
      "and 0x81 of its one Orvane are replayed (--replay-device BUS:DEVICE\n"
      "when it holds several). Each request COMMAND sends must equal the\n"
      "recorded one byte for byte; each reply, time-out or failure comes as\n"
      "recorded. At the first request that differs, or one past the end of\n"
      "the capture, the board acts as unplugged; when COMMAND ends, a\n"
      "replay that differed or was not used up is reported on standard\n"
      "error (which transfer, what was expected, what came) and the status\n"
      "is 99 (a COMMAND that a signal stopped before the end of the capture\n"
      "keeps its own).\n",
      ORVANE_VID, ORVANE_PID, emu::board_options_help());
}

[[noreturn]] void refuse(const std::string &message) {
  std::fprintf(stderr, "orvane-emu: %s\n\n", message.c_str());
  usage(stderr);
  std::exit(kStatusUsage);
}

std::string fault_place(const emu::Fault &fault) {
  char text[64];
  if (fault.transfer != 0)
    std::snprintf(text, sizeof text, "transfer %llu",
                  static_cast<unsigned long long>(fault.transfer));
  else
    std::snprintf(text, sizeof text, "0x%02x#%llu%s", fault.opcode,
                  static_cast<unsigned long long>(fault.nth),
                  fault.on_reply ? "/reply" : "");
  return text;
}

// Refuses what the real libusb cannot show and options that contradict
// each other.
void check_config(const emu::Config &config,
                  const std::map<std::string, int> &seen) {
  static const char *const single[] = {
      "--flash",       "--dump",          "--log",          "--sd",
      "--status",      "--firmware",      "--reply-delay",  "--erase-time",
      "--serial",      "--appear-after",  "--unplug-after", "--interface-class",
      "--replay",      "--replay-device", "--memory",       "--frame-offsets",
      "--timing-from", "--replug-after"};
  for (const char *name : single) {
    auto found = seen.find(name);
    if (found != seen.end() && found->second > 1)
      refuse(std::string("option ") + name + " given more than once");
  }
  if (!config.usable_driver)
    refuse("--no-winusb is a Windows board's; libusb on Linux opens the "
           "board whatever driver is bound");
  for (emu::LinkFault step : {emu::LinkFault::Init, emu::LinkFault::GetDevice,
                              emu::LinkFault::Descriptor})
    if (config.link_faults.count(step) != 0)
      refuse("--link-fault init, get-device and descriptor cannot be "
             "produced through the real libusb");
  std::set<std::string> places;
  for (const emu::Fault &fault : config.faults) {
    std::string place = fault_place(fault);
    if (!places.insert(place).second)
      refuse("two faults for " + place);
    if (fault.kind == emu::FaultKind::Error &&
        !emu::usbdevfs_code_supported(fault.code))
      refuse("libusb cannot report code " + std::to_string(fault.code) +
             " for a transfer (" + place + ")");
    if (fault.transfer == 0 && fault.on_reply &&
        !emu::opcode_replies(fault.opcode))
      refuse("opcode " + place.substr(0, 4) +
             " has no reply; the fault would never strike");
  }
  if (!config.log_path.empty() && config.log_path == config.dump_path)
    refuse("--log and --dump name the same file: " + config.log_path);
  for (const std::string *path : {&config.dump_path, &config.log_path}) {
    if (path->empty())
      continue;
    std::string dir = path->substr(0, path->find_last_of('/') + 1);
    if (dir.empty())
      dir = ".";
    if (access(dir.c_str(), W_OK) != 0)
      refuse("cannot write into the directory of " + *path);
  }
}

// A Ctrl-C typed on the terminal reaches the whole foreground process
// group, the command too: the command decides what it means, and the
// board, as a real one would, stays for as long as the command runs. A
// SIGINT sent to the launcher alone is passed on, with the same effect.
// SIGTERM and SIGHUP end the command, by force after a grace period.
void on_stop(int signal, siginfo_t *info, void *) {
  if (signal == SIGINT && child_pid > 0) {
    if (info == nullptr || info->si_code != SI_KERNEL)
      kill(child_pid, SIGINT);
    return;
  }
  if (stop_signal == 0)
    stop_signal = signal;
  if (child_pid > 0)
    kill(child_pid, signal);
}

void catch_stop_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_stop;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal, &action, nullptr);
}

// umockdev reports a program that ended in the middle of a request (after
// a second Ctrl-C, or killed) with a critical when it lets go of the
// program's connection. A real board takes no notice of such an end, and
// the line would only land on the user's terminal below the program's own.
void on_glib_log(const gchar *domain, GLogLevelFlags level,
                 const gchar *message, gpointer) {
  // The message comes after its place in umockdev's sources.
  if (message != nullptr &&
      g_str_has_suffix(message, ": Destroying IoctlClient with open stream!"))
    return;
  g_log_default_handler(domain, level, message, nullptr);
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  std::string preload = kPreload;
  // Ahead of umockdev's, so that its bind() comes first.
  preload = std::string(ORVANE_EMU_NETLINK) + ":" + preload;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.rfind("LD_PRELOAD=", 0) == 0) {
      std::string before = text.substr(11);
      if (!before.empty())
        preload = before + ":" + preload;
      continue;
    }
    env.push_back(text);
  }
  env.push_back("LD_PRELOAD=" + preload);
  return env;
}

// Without these root opens a node of mode 000 all the same.
bool drop_file_override() {
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return false;
  return true;
}

struct Started {
  pid_t pid = -1;
  int error = 0;
  bool drop_failed = false;
};

Started start_child(char **argv, bool refuse_root_open) {
  std::vector<std::string> env_text = child_environment();
  std::vector<char *> envp;
  for (std::string &entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  Started started;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    started.error = errno;
    return started;
  }
  pid_t pid = fork();
  if (pid < 0) {
    started.error = errno;
    close(report[0]);
    close(report[1]);
    return started;
  }
  if (pid == 0) {
    int failure[2] = {0, 0};
    if (refuse_root_open && geteuid() == 0 && !drop_file_override()) {
      failure[1] = 1;
    } else {
      execvpe(argv[0], argv, envp.data());
      failure[0] = errno;
    }
    ssize_t ignored = write(report[1], failure, sizeof failure);
    (void)ignored;
    _exit(kStatusCannotRun);
  }
  child_pid = pid;
  close(report[1]);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  started.pid = pid;
  if (got == static_cast<ssize_t>(sizeof failure)) {
    started.error = failure[0];
    started.drop_failed = failure[1] != 0;
  }
  return started;
}

// Plugs in the boards whose time has come, pulls out those their model
// pulled out, and plugs those back whose time to come back has come, each
// with the next device number the bus gives.
void plug_and_unplug(gint64 started_us) {
  const gint64 now = g_get_monotonic_time();
  for (std::size_t i = 0; i < boards.size(); ++i) {
    emu::UsbdevfsBoard &usb = *usb_boards[i];
    const gint64 due =
        started_us + static_cast<gint64>(boards[i]->config().appear_ms) * 1000;
    std::string error;
    if (!usb.ever_plugged() && now >= due && !usb.plug(&error))
      std::fprintf(stderr, "orvane-emu: %s\n", error.c_str());
    if (usb.unplug_due())
      usb.unplug();
    if (usb.replug_due()) {
      std::vector<int> in_use;
      for (emu::UsbdevfsBoard *other : usb_boards)
        if (other != &usb)
          in_use.push_back(other->devnum());
      last_devnum = emu::next_device_number(last_devnum, in_use);
      if (!usb.replug(last_devnum, &error))
        std::fprintf(stderr, "orvane-emu: %s\n", error.c_str());
    }
  }
}

int wait_child(pid_t pid, gint64 started_us) {
  int status = 0;
  int waited_ms = 0;
  bool killed = false;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      return 1;
    plug_and_unplug(started_us);
    if (stop_signal != 0 && done == 0) {
      if (waited_ms >= kGraceMs && !killed) {
        kill(pid, SIGKILL);
        killed = true;
      }
      waited_ms += kTickUs / 1000;
    }
    usleep(kTickUs);
  }
  child_pid = 0;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 1;
}

void print_stats() {
  emu::UsbdevfsStats stats;
  emu::LinkAccount account;
  for (emu::UsbdevfsBoard *usb : usb_boards) {
    const emu::UsbdevfsStats one = usb->stats();
    stats.ioctls += one.ioctls;
    stats.urbs += one.urbs;
    stats.reaps += one.reaps;
    stats.held_reaps += one.held_reaps;
    stats.discards += one.discards;
    const emu::LinkAccount link = usb->account();
    account.replies += link.replies;
    account.reply_frames += link.reply_frames;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  std::fprintf(stderr,
               "orvane-emu: %llu ioctls, %llu URBs, %llu reaps (%llu held), "
               "%llu discards, %.1f ms CPU\n",
               static_cast<unsigned long long>(stats.ioctls),
               static_cast<unsigned long long>(stats.urbs),
               static_cast<unsigned long long>(stats.reaps),
               static_cast<unsigned long long>(stats.held_reaps),
               static_cast<unsigned long long>(stats.discards), cpu_ms);
  if (account.replies > 0)
    std::fprintf(stderr, "orvane-emu: %s\n",
                 emu::link_account_text(account).c_str());
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> board_args;
  bool stats = false;
  std::size_t command = 0;
  bool found_separator = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      command = i + 1;
      found_separator = true;
      break;
    }
    if (args[i] == "-h" || args[i] == "--help") {
      usage(stdout);
      return 0;
    }
    if (args[i] == "--stats")
      stats = true;
    else
      board_args.push_back(args[i]);
  }
  std::vector<emu::Config> configs;
  std::vector<std::map<std::string, int>> seen;
  std::string error;
  if (!emu::parse_boards(board_args, &configs, &seen, &error))
    refuse(error);
  if (!found_separator)
    refuse("missing '--' before the command to run");
  if (command >= args.size())
    refuse("no command to run after '--'");
  std::set<std::string> files;
  bool refuse_open = false;
  for (std::size_t k = 0; k < configs.size(); ++k) {
    check_config(configs[k], seen[k]);
    for (const std::string *path :
         {&configs[k].dump_path, &configs[k].log_path})
      if (!path->empty() && !files.insert(*path).second)
        refuse("two boards write the same file: " + *path);
    refuse_open =
        refuse_open || configs[k].link_faults.count(emu::LinkFault::Open) != 0;
  }
  if (refuse_open && configs.size() > 1)
    refuse("--link-fault open works with one board only");

  for (emu::Config &config : configs) {
    if (!emu::load_replay(config, ORVANE_VID, ORVANE_PID, &error) ||
        !emu::load_timing(config, ORVANE_VID, ORVANE_PID, &error)) {
      std::fprintf(stderr, "orvane-emu: %s\n", error.c_str());
      return kStatusUsage;
    }
    if (!config.timing_path.empty())
      std::fprintf(stderr, "orvane-emu: reply times from %s:\n%s",
                   config.timing_path.c_str(),
                   emu::timing_summary(config.reply_times_us).c_str());
  }

  catch_stop_signals();
  g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, on_glib_log, nullptr);
  for (std::size_t k = 0; k < configs.size(); ++k) {
    boards.push_back(new emu::Board(configs[k]));
    const std::string &log = configs[k].log_path;
    // The board opened it; its absence here means the open failed.
    if (!log.empty() && access(log.c_str(), W_OK) != 0) {
      std::fprintf(stderr, "orvane-emu: cannot write the log: %s\n",
                   log.c_str());
      return kStatusUsage;
    }
    usb_boards.push_back(new emu::UsbdevfsBoard(
        *boards.back(), ORVANE_VID, ORVANE_PID, static_cast<int>(k) + 1));
  }

  UMockdevTestbed *testbed = umockdev_testbed_new();
  int status = 1;
  bool ran = false; // COMMAND started and ended
  bool attached = true;
  for (std::size_t k = 0; k < configs.size() && attached; ++k) {
    attached =
        usb_boards[k]->attach(testbed, &error, configs[k].appear_ms != 0);
    last_devnum = std::max(last_devnum, usb_boards[k]->devnum());
    if (!attached)
      std::fprintf(stderr, "orvane-emu: %s\n", error.c_str());
  }
  if (!attached) {
    // status stays 1
  } else if (stop_signal != 0) {
    status = 128 + stop_signal;
  } else {
    gchar *root = umockdev_testbed_get_root_dir(testbed);
    std::string node = std::string(root) + usb_boards.front()->node();
    g_free(root);
    if (refuse_open && chmod(node.c_str(), 0) != 0) {
      std::fprintf(stderr,
                   "orvane-emu: cannot make the device node refuse: "
                   "%s\n",
                   std::strerror(errno));
    } else {
      const gint64 started_us = g_get_monotonic_time();
      Started child = start_child(argv + 1 + command, refuse_open);
      if (child.pid < 0) {
        std::fprintf(stderr, "orvane-emu: cannot start '%s': %s\n",
                     argv[1 + command], std::strerror(child.error));
        status = kStatusCannotRun;
      } else {
        status = wait_child(child.pid, started_us);
        if (child.drop_failed) {
          std::fprintf(stderr,
                       "orvane-emu: running as root, cannot make the device "
                       "node refuse to open (no CAP_SETPCAP)\n");
          status = kStatusUsage;
        } else if (child.error != 0) {
          std::fprintf(stderr, "orvane-emu: cannot run '%s': %s\n",
                       argv[1 + command], std::strerror(child.error));
          status = kStatusCannotRun;
        } else {
          ran = true;
        }
      }
    }
  }

  for (emu::UsbdevfsBoard *usb : usb_boards) {
    std::string dump_error;
    bool dumped =
        usb->with_board([&](emu::Board &b) { return b.dump(&dump_error); });
    if (!dumped) {
      std::fprintf(stderr, "orvane-emu: %s\n", dump_error.c_str());
      if (status == 0)
        status = 1;
    }
  }
  // A replay that differed is the status; one left unused by a COMMAND
  // that a signal stopped keeps COMMAND's, which tells more.
  const int command_status = status;
  for (emu::UsbdevfsBoard *usb : usb_boards) {
    bool diverged = false;
    const std::string report = usb->with_board([&](emu::Board &b) {
      const emu::StandIn *replay = b.config().replay.get();
      diverged = replay != nullptr && replay->diverged();
      return replay != nullptr ? replay->report() : std::string();
    });
    if (!ran || report.empty())
      continue;
    std::fprintf(stderr, "orvane-emu: %s\n", report.c_str());
    if (diverged || command_status < 128)
      status = kStatusReplay;
  }
  if (stats)
    print_stats();
  // Removes the testbed directory.
  g_object_unref(testbed);
  return status;
}
