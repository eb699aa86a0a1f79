// orvane mem read and mem write: device memory to and from files.
#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

// 16 MiB (16777216 bytes), the largest transfer in either direction. Both commands hold the whole
// transfer in memory, and a length under this bound survives the later casts to uint32_t.
const uint64_t kMemoryLimit = 16u << 20;
const uint64_t kAddressSpace = uint64_t{1} << 32;

// The bound handed to parse_number is 0xffffffff, the largest value the cast can keep.
uint32_t parse_address(const std::string &text) {
  return static_cast<uint32_t>(
      parse_number(text, "address", kAddressSpace - 1));
}

// Address and length can each be in range while their sum is not: 0xffffff00 with a length of
// 0x200 would pass 2^32.
void check_span(uint32_t address, uint64_t length) {
  if (orvane_check_memory(address, length) != 0)
    fail(kBadInput, "the transfer would run past the end of the 32-bit "
                    "address space");
}

Json describe(const char *command, uint32_t address, uint64_t length,
              const std::string &file) {
  Json document;
  document["command"] = command;
  document["address"] = address;
  document["length"] = length;
  document["file"] = file;
  return document;
}

} // namespace

// The numbers, the span and the output file are all dealt with before the session is created, so a
// bad argument or an unwritable directory ends the command first.
int command_mem_read(const Options &options, const std::string &address_text,
                     const std::string &length_text, const std::string &file) {
  uint32_t address = parse_address(address_text);
  uint64_t length = parse_number(length_text, "length", kMemoryLimit);
  check_span(address, length);
  OutputFile out(options, file);
  Session session(options);
  // The whole read lands here before commit() runs, so a read that fails halfway leaves the
  // destination as it was.
  Bytes buffer(length);
  const std::string target = file_label(file, true);
  {
    ProgressBar bar(options, {{"reading", length, 1}});
    if (session.read_memory(buffer.data(), static_cast<uint32_t>(length),
                            address) != 0)
      fail(kBoardFailed,
           "reading device memory failed; nothing was written to " + target);
    bar.finish();
  }
  out.commit(buffer.data(), buffer.size());
  say_written(options, file,
              "saved " + std::to_string(length) +
                  " bytes of device memory from " + hex32(address) + " to " +
                  target);
  print_json(options, describe("mem read", address, length, file));
  return kOk;
}

int command_mem_write(const Options &options, const std::string &address_text,
                      const std::string &file) {
  uint32_t address = parse_address(address_text);
  // Read ahead of the span check because the length comes from the file itself. The last argument
  // lets '-' mean standard input.
  Bytes data = read_whole_file(file, kMemoryLimit, "file", true);
  check_span(address, data.size());
  Session session(options);
  {
    ProgressBar bar(options, {{"writing", data.size(), 1}});
    if (session.write_memory(data.data(), static_cast<uint32_t>(data.size()),
                             address) != 0)
      fail(kBoardFailed, "writing device memory failed");
    // Ends the bar's line before the message below is printed.
    bar.finish();
  }
  say(options, "wrote " + std::to_string(data.size()) +
                   " bytes of device memory at " + hex32(address) + " from " +
                   file_label(file, false));
  print_json(options, describe("mem write", address, data.size(), file));
  return kOk;
}

} // namespace tool
