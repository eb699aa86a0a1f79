// orvane: shows what the board holds, backs it up, writes, verifies and
// restores any slot, starts cores and moves device memory. main parses the
// command line, runs one command and turns its outcome into the exit status.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>

#include "help.h"
#include "many.h"
#include "orvane.h"
#include "stop_signals.h"
#include "tool.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be set by the build"
#endif

namespace {

// The statuses listed here are what scripts rely on; they have to stay in step with the constants
// that fail() is called with.
const char kDescription[] =
    "orvane: the Orvane board tool. Shows what the board holds, backs it up, "
    "writes, verifies and restores any slot, starts cores and moves device "
    "memory.\nSLOT is 0 to 15; numbers are decimal or 0x hex.\nExit status: 0 "
    "success, 1 the board or a transfer failed, 2 bad usage or input (nothing "
    "was sent to the board), 3 a verify found a difference.";

// One set of fields serves all the commands, so a field has a meaning only for the command that
// ran: path is the bitstream for write, the directory for extract and the file for mem. Numbers
// stay text here and are parsed by the commands.
struct Arguments {
  std::vector<std::string> region; // SLOT FILE, or FILE with --all
  bool all = false;
  bool verify = false;
  std::string slot;
  std::string path;
  std::string rom;
  std::string name;
  std::string address;
  std::string length;
};

// The families of commands, as the help lists them.
const char kSetup[] = "Setup and status";
const char kFlash[] = "Flash slots";
const char kBoard[] = "Board commands";
const char kMemory[] = "Device memory";

// A command with SLOT FILE or --all FILE.
CLI::App *region_command(CLI::App &app, const char *name, const char *help,
                         Arguments &args, bool with_verify) {
  // Called with the program itself and again with the station command, so both offer the same
  // options and fill the same fields.
  CLI::App *command = app.add_subcommand(name, help)->group(kFlash);
  command->add_flag("--all", args.all, "the whole flash (16 MiB)");
  // One positional that takes one or two words. The parser cannot tie their number to --all, so
  // parse_region() checks that later.
  command->add_option("SLOT FILE", args.region, "slot and file (or FILE)")
      ->required()
      ->expected(1, 2);
  if (with_verify)
    command->add_flag("--verify", args.verify,
                      "read back the written region and compare");
  return command;
}

CLI::App *write_command(CLI::App &app, Arguments &args) {
  CLI::App *write =
      app.add_subcommand(
             "write",
             "build a slot image from a bitstream (and ROM) and write it")
          ->group(kFlash);
  write->add_option("SLOT", args.slot, "slot, 0 to 15")->required();
  write->add_option("CORE", args.path, "the bitstream (.rbf)")->required();
  write->add_option("--rom", args.rom, "the ROM placed behind the core");
  // An empty name and no name at all leave the same text in args.name; main therefore also looks
  // at how often the option was given.
  write->add_option("--name", args.name,
                    "the core's name (default: from the file name)");
  write->add_flag("--verify", args.verify,
                  "read back the written image and compare");
  return write;
}

// The command and its arguments as given, for the station's log and the
// checks of several boards: the command's own options and arguments in the
// order the command declares them.
std::vector<std::string> command_words(const CLI::App &command) {
  // Builds the words from the parsed options and not from argv, so different spellings come out
  // alike: "write --verify 3 a.rbf" and "write 3 a.rbf --verify" both give write, 3, a.rbf,
  // --verify. Options of the program itself, such as --json, are not among them.
  std::vector<std::string> words = {command.get_name()};
  for (const CLI::Option *option : command.get_options()) {
    if (option->count() == 0)
      continue;
    // A positional argument contributes just its value; its declared name, such as "SLOT FILE", is
    // not something a user types.
    if (option->nonpositional())
      words.push_back(option->get_name());
    // A flag expects no value, yet the parser stores a result for it. Without this test that
    // result would follow --verify as an extra word.
    if (option->get_items_expected_max() != 0)
      for (const std::string &result : option->results())
        words.push_back(result);
  }
  return words;
}

// Selects by the name of the top-level command, or of the station's inner command. A name that
// matches none of the tests ends in the memory commands, so a new command needs its test above
// them.
int run_command(const tool::Options &options, const std::string &name,
                const Arguments &args, bool name_given, bool mem_read) {
  if (name == "devices")
    return tool::command_devices(options);
  if (name == "doctor")
    return tool::command_doctor(options);
  if (name == "info")
    return tool::command_info(options);
  if (name == "bench")
    return tool::command_bench(options, args.slot);
  if (name == "read")
    return tool::command_read(options, args.all, args.region);
  if (name == "write")
    return tool::command_write(options, args.slot, args.path, args.rom,
                               args.name, name_given, args.verify);
  if (name == "restore")
    return tool::command_restore(options, args.all, args.region, args.verify);
  if (name == "verify")
    return tool::command_verify(options, args.all, args.region);
  if (name == "extract")
    return tool::command_extract(options, args.slot, args.path);
  if (name == "start")
    return tool::command_start(options, args.slot);
  if (name == "jtag")
    return tool::command_jtag(options, args.slot);
  if (name == "bootloader")
    return tool::command_bootloader(options);
  // For both memory commands the name is "mem", so the flag has to tell them apart. The parser
  // insists on one of the two, which makes the last line mean mem write.
  if (mem_read)
    return tool::command_mem_read(options, args.address, args.length,
                                  args.path);
  return tool::command_mem_write(options, args.address, args.path);
}

// The recording is created before the command reads or writes its files:
// one of them under the same name would be emptied first, and '-' stands
// for standard input or output, which the recording would share.
void check_record_path(const std::string &record,
                       const std::vector<std::string> &files) {
  if (record == "-")
    tool::fail(tool::kBadInput, "the recording needs a file of its own, not "
                                "'-' (standard output)");
  // Unused fields arrive as empty strings and are skipped. Comparing the text finds a clash even
  // when the file does not exist yet; equivalent() finds the same file under another spelling,
  // such as ./a.bin and a.bin, and gives false when it cannot look.
  for (const std::string &file : files) {
    std::error_code error;
    if (!file.empty() &&
        (file == record || std::filesystem::equivalent(file, record, error)))
      tool::fail(tool::kBadInput,
                 "the recording '" + record + "' would replace '" + file +
                     "', which the command uses; record into another file");
  }
}

} // namespace

// Declares the command line, parses it, then takes one of two routes: several boards or the
// station go through a ManyRequest, and a single board runs its command directly. Failures from
// either route end in the handlers at the bottom.
int main(int argc, char **argv) {
  tool::Options options;
  Arguments args;
  bool verbose = false;
  bool debug = false;

  CLI::App app(kDescription, "orvane");
  app.formatter(tool::help_formatter());
  // Lets the program's options follow the command, as in "orvane info --json". Subcommands inherit
  // this when they are added, so it has to be set before them.
  app.fallthrough();
  app.set_version_flag("--version", std::string("orvane ") + ORVANE_VERSION);
  CLI::Option *verbose_option =
      app.add_flag("--verbose", verbose, "more messages from the library")
          ->group("Output");
  app.add_flag("--debug", debug, "all messages from the library")
      ->excludes(verbose_option)
      ->group("Output");
  app.add_flag("--json", options.json,
               "print one JSON document on standard output")
      ->group("Output");
  app.add_flag("--quiet", options.quiet, "no progress bar and no notes")
      ->group("Output");
  std::vector<std::string> devices;
  // Each --device takes exactly one value and repeats are collected. Were the number open, the
  // vector would also swallow the words that follow, such as the command's name.
  app.add_option("--device", devices,
                 "the board at BUS:DEVICE (as lsusb shows them), in the "
                 "port PORTPATH (e.g. 1-4.2) or with the serial number "
                 "SERIAL; needed when several are attached; 'all', or given "
                 "more than once: several boards at once")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("BUS:DEVICE|PORTPATH|SERIAL|all")
      ->group("Board");
  std::string wait_text;
  // The value is optional, so presence is read from the option's count and the limit from
  // wait_text, which is empty for a bare --wait. The bracket at the start of the type name makes
  // the help join it to the option.
  CLI::Option *wait_option =
      app.add_option("--wait", wait_text,
                     "wait until the board is plugged in (at most SECONDS)")
          ->expected(0, 1)
          ->type_name("[=SECONDS]")
          ->group("Board");
  CLI::Option *link_option =
      app.add_option("--link", options.link,
                     "how a request and its reply travel: plain (the reply "
                     "asked for once the request has gone) or posted (asked "
                     "for before); default ORVANE_LINK, else plain")
          ->type_name("plain|posted")
          ->group("Board");
  std::string record_path;
  CLI::Option *record_option =
      app.add_option(
             "--record", record_path,
             "record every transfer with the board into FILE, a pcapng "
             "capture that Wireshark reads (it holds the flash contents "
             "written or read)")
          ->type_name("FILE")
          ->group("Recording");

  app.add_subcommand("devices", "list the attached boards")->group(kSetup);
  app.add_subcommand("doctor",
                     "check whether the board is ready, step by step, and "
                     "say what to do; sends nothing but a version query")
      ->group(kSetup);

  app.add_subcommand("info", "the board and what every slot holds")
      ->group(kSetup);
  // Without --slot the text stays empty and is passed on like that; the default is not filled in
  // here.
  app.add_subcommand("bench",
                     "time requests and replies in each link form and "
                     "project the long operations; reads only (stops the "
                     "core)")
      ->group(kSetup)
      ->add_option("--slot", args.slot, "the slot read, 0 to 15 (default 15)")
      ->type_name("SLOT");
  region_command(app, "read", "save a slot (1 MiB) or the whole flash to FILE",
                 args, false);
  write_command(app, args);
  region_command(app, "restore",
                 "write a saved slot or whole-flash file back as it is", args,
                 true);
  region_command(app, "verify",
                 "compare the flash with a saved slot or whole-flash file",
                 args, false);
  CLI::App *extract =
      app.add_subcommand(
             "extract",
             "read a slot's image back into a bitstream and a ROM file")
          ->group(kFlash);
  extract->add_option("SLOT", args.slot, "slot, 0 to 15")->required();
  extract->add_option("DIR", args.path, "directory for the files")->required();
  for (const char *name : {"start", "jtag"}) {
    CLI::App *command = app.add_subcommand(name, std::string(name) == "start"
                                                     ? "start the core in SLOT"
                                                     : "select SLOT for JTAG");
    command->group(kBoard);
    command->add_option("SLOT", args.slot, "slot, 0 to 15")->required();
  }
  app.add_subcommand("bootloader", "enter the bootloader")->group(kBoard);
  CLI::App *mem = app.add_subcommand("mem", "device memory to and from files")
                      ->group(kMemory);
  // "orvane mem" alone is a usage error, so once parsing succeeds either read or write was chosen.
  mem->require_subcommand(1);
  CLI::App *mem_read = mem->add_subcommand("read", "device memory to a file");
  mem_read->add_option("ADDRESS", args.address)->required();
  mem_read->add_option("LENGTH", args.length, "at most 16 MiB")->required();
  mem_read->add_option("FILE", args.path)->required();
  CLI::App *mem_write = mem->add_subcommand("write", "a file to device memory");
  mem_write->add_option("ADDRESS", args.address)->required();
  mem_write->add_option("FILE", args.path, "at most 16 MiB")->required();
  tool::StationOptions station_options;
  CLI::App *station =
      app.add_subcommand(
             "station",
             "run write, restore or verify on each board attached and on "
             "each one plugged in later, several at once, until Ctrl-C; a "
             "board served is left alone until it is unplugged")
          ->group(kFlash);
  station->require_subcommand(1);
  // Separate from the program's own --quiet: given after station it sets this field, given before
  // station it sets options.quiet.
  station->add_flag("--quiet", station_options.quiet,
                    "no terminal bell when a board is done");
  // The range refuses 0 and negative counts. Its description is emptied because the parser would
  // append it to the type name, and the help would then show more than N.
  station->add_option("--count", station_options.count, "stop after N boards")
      ->type_name("N")
      ->check(CLI::Range(1L, 1000000000L).description(""));
  station
      ->add_option("--log", station_options.log,
                   "append one JSON line per board to FILE")
      ->type_name("FILE");
  // Here --record names a directory, while the program's option of that name takes a file; which
  // one is set depends on its place before or after station.
  station
      ->add_option("--record", station_options.record,
                   "keep one capture per board in DIR")
      ->type_name("DIR");
  // These share args with the commands of the same name above, so run_command() needs no special
  // case for the station.
  write_command(*station, args);
  region_command(*station, "restore",
                 "write a saved slot or whole-flash file back as it is", args,
                 true);
  region_command(*station, "verify",
                 "compare the flash with a saved slot or whole-flash file",
                 args, false);

  try {
    // The help and version requests are exceptions derived from ParseError, so their handlers have
    // to come first; otherwise asking for help would be reported as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "orvane: %s\nRun 'orvane --help' for the usage.\n",
                 e.what());
    // Replaces the parser's own exit codes, so wrong usage has the same status as bad input found
    // later.
    return tool::kBadInput;
  }
  // A command line without a command parses without error, so it is caught here; the help goes to
  // standard error because the call did nothing.
  if (app.get_subcommands().empty()) {
    std::cerr << app.help();
    return tool::kBadInput;
  }
  options.verbosity = debug ? 2 : verbose ? 1 : 0;

  // In place before any command runs, and so before a write can ask to hold a stop back.
  stop_signals_catch();
  try {
    options.link_form =
        tool::choose_link_form(options.link, link_option->count() > 0);
    orvane_set_link_form(options.link_form);
    CLI::App *command = app.get_subcommands().front();
    const bool in_station = command == station;
    // From here on the name is that of the inner command, for instance "write", and in_station
    // alone remembers where it came from.
    if (in_station)
      command = station->get_subcommands().front();
    const std::string name = command->get_name();
    // Most commands have no --name, and get_option() throws for an unknown option; the first test
    // keeps it from being called then.
    const bool name_given = command->get_option_no_throw("--name") != nullptr &&
                            command->get_option("--name")->count() > 0;
    // Every board is what devices lists anyway.
    if (name == "devices" && devices == std::vector<std::string>{"all"})
      devices.clear();
    // The station takes this route whatever --device says, since it also serves boards that are
    // plugged in later.
    if (in_station || tool::several_boards(devices)) {
      options.wait = wait_option->count() > 0;
      if (options.wait && !wait_text.empty())
        options.wait_seconds = tool::parse_wait(wait_text);
      tool::ManyRequest request;
      request.command = name;
      request.words = command_words(*command);
      // The file is the last word in both forms, {"3", "a.bin"} and {"a.bin"}, so back() finds it
      // with or without --all.
      if (name == "read" && !args.region.empty())
        request.file = args.region.back();
      if (record_option->count() > 0) {
        check_record_path(record_path,
                          {args.path, args.rom,
                           args.region.empty() ? "" : args.region.back()});
        request.record = record_path;
      }
      // Each board runs the command as one board does, with the options
      // as parsed; only read's FILE is the board's own.
      request.run = [&args, name, name_given](const tool::Options &one,
                                              const std::string &file) {
        if (one.check_only && name == "doctor")
          return tool::kOk;
        // A copy for each run: the boards work at the same time and args is captured by reference,
        // so putting one board's file into the shared set would change it for the others.
        Arguments own = args;
        if (!file.empty())
          own.region.back() = file;
        return run_command(one, name, own, name_given, false);
      };
      request.argc = argc;
      request.argv = argv;
      if (options.json)
        tool::keep_stdout_for_json();
      // The request refers to args and other locals of main, which stay alive because both calls
      // are made from here and their result is the exit status.
      return in_station ? tool::run_station(options, station_options, request)
                        : tool::run_on_boards(options, devices, request);
    }
    // Without --device this is the empty string, meaning that no particular board was named.
    options.device = devices.empty() ? std::string() : devices.front();
    tool::check_device(options);
    if (record_option->count() > 0)
      check_record_path(
          record_path,
          {args.path, args.rom, args.region.empty() ? "" : args.region.back()});
    // The count is tested first, so without --record no recording is started. With it, the
    // recording begins before the command runs and so before its first transfer.
    if (record_option->count() > 0 &&
        orvane_record_start(record_path.c_str(), "orvane " ORVANE_VERSION, argc,
                            argv) != 0)
      tool::fail(tool::kBadInput, "cannot create the recording '" +
                                      record_path +
                                      "': " + std::strerror(errno));
    options.wait = wait_option->count() > 0;
    // A bare --wait leaves the default of wait_seconds as it is; parsing the empty text would
    // treat it as a number.
    if (options.wait && !wait_text.empty())
      options.wait_seconds = tool::parse_wait(wait_text);
    if (options.json)
      tool::keep_stdout_for_json();
    return run_command(options, name, args, name_given, mem_read->parsed());
  } catch (const tool::Failure &failure) {
    // Output still buffered is sent out first, so that when both streams go to the same place the
    // error appears after the lines that led to it.
    std::fflush(stdout);
    std::fprintf(stderr, "orvane: %s\n", failure.what());
    // Asked once and kept, so that the message and the document below agree.
    const bool lost = orvane_usb_lost() != 0;
    if (lost)
      std::fprintf(stderr, "orvane: the board was unplugged or lost its USB "
                           "connection\n");
    // A verify that found a difference has printed its document already.
    if (failure.status() != tool::kDifferent) {
      tool::Json document;
      document["error"] = failure.what();
      document["status"] = failure.status();
      if (lost)
        document["unplugged"] = true;
      tool::print_json(options, document);
    }
    return failure.status();
  } catch (const std::bad_alloc &) {
    // A fixed text and no document: building one would need memory again, which has just run out.
    std::fprintf(stderr, "orvane: out of memory\n");
    return tool::kBoardFailed;
  }
}
