// A program's memory as the URB server reaches it, without umockdev: the
// regions a test or the fuzzer places at addresses of their own, each block
// the server fetches a heap copy of exactly its size (so that a write past
// it is the sanitizers' to catch), written back when the server lets go.
#ifndef ORVANE_TESTS_PROGRAM_MEMORY_H
#define ORVANE_TESTS_PROGRAM_MEMORY_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "urb_server.h"

class ProgramMemory {
public:
  // Places `bytes` at an address of their own, with a gap after them.
  uint64_t place(std::vector<uint8_t> bytes) {
    const uint64_t address = next_;
    next_ += (bytes.size() + 0x1000) & ~uint64_t(0xFFF);
    regions_[address] = std::move(bytes);
    return address;
  }
  std::vector<uint8_t> &region(uint64_t address) { return regions_[address]; }
  // An ioctl's argument: the word the program passed.
  std::unique_ptr<emu::ClientBlock> argument(uint64_t value);

  // The bytes from `address` on, or null where no region holds `size` of
  // them.
  uint8_t *find(uint64_t address, std::size_t size) {
    auto found = regions_.upper_bound(address);
    if (found == regions_.begin())
      return nullptr;
    --found;
    const uint64_t offset = address - found->first;
    if (offset > found->second.size() || size > found->second.size() - offset)
      return nullptr;
    return found->second.data() + offset;
  }

private:
  std::map<uint64_t, std::vector<uint8_t>> regions_;
  uint64_t next_ = 0x10000;
};

class ProgramBlock : public emu::ClientBlock {
public:
  // A copy of `size` bytes at `address`; with no memory, the argument word.
  ProgramBlock(ProgramMemory *memory, uint64_t address, std::size_t size)
      : memory_(memory), address_(address),
        bytes_(new uint8_t[size > 0 ? size : 1]), size_(size) {
    if (memory_ != nullptr && size_ > 0)
      std::memcpy(bytes_.get(), memory_->find(address_, size_), size_);
  }
  ~ProgramBlock() override {
    uint8_t *place =
        memory_ != nullptr ? memory_->find(address_, size_) : nullptr;
    if (place != nullptr && size_ > 0)
      std::memcpy(place, bytes_.get(), size_);
  }
  uint8_t *bytes() override { return bytes_.get(); }
  std::size_t size() const override { return size_; }
  uint64_t address() const override { return address_; }
  std::unique_ptr<emu::ClientBlock> follow(std::size_t offset,
                                           std::size_t size) override {
    uint64_t pointer = 0;
    if (offset > size_ || size_ - offset < sizeof pointer || memory_ == nullptr)
      return nullptr;
    std::memcpy(&pointer, bytes_.get() + offset, sizeof pointer);
    if (memory_->find(pointer, size) == nullptr)
      return nullptr;
    return std::make_unique<ProgramBlock>(memory_, pointer, size);
  }
  bool point_to(std::size_t offset, emu::ClientBlock &target) override {
    const uint64_t pointer = target.address();
    if (offset > size_ || size_ - offset < sizeof pointer)
      return false;
    std::memcpy(bytes_.get() + offset, &pointer, sizeof pointer);
    return true;
  }

  void set_memory(ProgramMemory *memory) { memory_ = memory; }

private:
  ProgramMemory *memory_;
  uint64_t address_;
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t size_;
};

inline std::unique_ptr<emu::ClientBlock>
ProgramMemory::argument(uint64_t value) {
  auto block = std::make_unique<ProgramBlock>(nullptr, 0, sizeof value);
  std::memcpy(block->bytes(), &value, sizeof value);
  // Its pointer is followed into this memory; the word itself is nowhere.
  block->set_memory(this);
  return block;
}

#endif
