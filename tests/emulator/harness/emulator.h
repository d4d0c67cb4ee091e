// One Unicorn engine for one CPU, kept from machine to machine so that a
// run costs no engine of its own. A machine attached to it finds it as a
// fresh engine would be: the CPU's registers as uc_open left them (a saved
// context), no translated code of earlier machines (invalidated over every
// executable range they mapped), only the machine's own memory mapped, with
// the machine's own rights, and every mapped byte written by the machine's
// setup (a range mapped again at the same place and size is kept rather than
// unmapped, since its bytes are all rewritten, and given the new rights). The
// hooks are installed once, before any code is translated.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "arch.h"

namespace emu {

class Emulator {
 public:
  // What the hooks report to, while a machine is attached.
  class Client {
   public:
    virtual void OnCode(uint64_t address, uint32_t size) = 0;
    virtual void OnAccess(uc_mem_type type, uint64_t address, int size, int64_t value) = 0;
    virtual bool OnUnmapped(uc_mem_type type, uint64_t address, int size) = 0;
    // A write to a page mapped without write, or a fetch from one without
    // execute: Unicorn refuses the access once this returns (false).
    virtual void OnProtected(uc_mem_type type, uint64_t address, int size) = 0;

   protected:
    ~Client() = default;
  };

  explicit Emulator(const Arch& arch);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const Arch& arch() const { return arch_; }
  uc_engine* uc() const { return uc_; }
  bool attached() const { return client_ != nullptr; }

  // A machine's setup: Attach, then Map for every range it uses, then
  // FinishMapping, which unmaps what earlier machines mapped and this one did not.
  void Attach(Client* client);
  // Page-aligned, with UC_PROT_* rights; throws when it overlaps a range of this machine.
  void Map(uint64_t at, uint64_t size, uint32_t rights = UC_PROT_ALL);
  void FinishMapping();
  void Detach();

  // The calling thread's emulator for `arch`, or nullptr while a machine
  // holds it (a second machine then takes an engine of its own).
  static Emulator* ThreadsFree(const Arch& arch);

 private:
  struct Host {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  using HostMemory = std::unique_ptr<uint8_t, Host>;
  struct Mapping {
    uint64_t begin, end;
    bool current;  // mapped for the attached machine
    uint32_t rights;
    HostMemory host;
  };
  void Open();
  void Close();
  void Unmap(Mapping& m);

  static void CodeHook(uc_engine*, uint64_t address, uint32_t size, void* user);
  static void AccessHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static bool UnmappedHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
  static bool ProtectedHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);

  const Arch& arch_;
  uc_engine* uc_ = nullptr;
  uc_context* fresh_ = nullptr;  // the CPU as uc_open left it
  Client* client_ = nullptr;
  std::vector<Mapping> mappings_;
  // Host memory of ranges unmapped, for the next ranges of the same size:
  // Unicorn's own would be new pages from the kernel at every map.
  std::vector<std::pair<uint64_t, HostMemory>> spare_;
  uint32_t machines_ = 0;  // attached to this engine
};

}  // namespace emu
