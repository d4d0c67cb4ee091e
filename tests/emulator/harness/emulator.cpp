#include "emulator.h"

#include <map>
#include <stdexcept>
#include <string>

namespace emu {

namespace {

// Unicorn never reuses the code space of invalidated translations until its
// buffer is full, and a full buffer is a gigabyte: an engine retires after
// this many machines, so that each thread's memory stays small.
constexpr uint32_t kMachinesPerEngine = 500;

}  // namespace

Emulator::Emulator(const Arch& arch) : arch_(arch) { Open(); }

Emulator::~Emulator() { Close(); }

void Emulator::Open() {
  if (uc_open(arch_.unicorn_arch, arch_.unicorn_mode, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open failed");
  uc_ctl_set_cpu_model(uc_, arch_.cpu_model);
  if (uc_context_alloc(uc_, &fresh_) != UC_ERR_OK || uc_context_save(uc_, fresh_) != UC_ERR_OK) {
    uc_close(uc_);
    throw std::runtime_error("cannot save the CPU's context");
  }
  // Every hook before the first run: hooks added later may miss translated code.
  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&CodeHook), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&AccessHook), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&UnmappedHook), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&ProtectedHook), this, 1, 0);
  machines_ = 0;
}

void Emulator::Close() {
  uc_context_free(fresh_);
  uc_close(uc_);
  mappings_.clear();  // only once the engine that used them is gone
}

void Emulator::Attach(Client* client) {
  if (client_ != nullptr) throw std::logic_error("the emulator already runs a machine");
  if (++machines_ > kMachinesPerEngine) {
    Close();
    Open();
    ++machines_;
  }
  client_ = client;
  uc_context_restore(uc_, fresh_);
  // The code translated for earlier machines goes, whatever this one maps,
  // before any range is given other rights or unmapped: a block translated
  // while its page was executable still runs once the page is not. Unicorn
  // looks for a range's code from its first page and finds none unless that
  // page is executable; each range has one set of rights, and only the
  // executable ones hold code.
  for (Mapping& m : mappings_) {
    if (m.rights & UC_PROT_EXEC) uc_ctl_remove_cache(uc_, m.begin, m.end);
    m.current = false;
  }
}

void Emulator::Unmap(Mapping& m) {
  if (uc_mem_unmap(uc_, m.begin, m.end - m.begin) != UC_ERR_OK) throw std::runtime_error("cannot unmap a range");
  spare_.emplace_back(m.end - m.begin, std::move(m.host));
}

void Emulator::Map(uint64_t at, uint64_t size, uint32_t rights) {
  const uint64_t end = at + size;
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (it->begin == at && it->end == end && !it->current) {
      if (it->rights != rights && uc_mem_protect(uc_, at, size, rights) != UC_ERR_OK) {
        throw std::runtime_error("cannot set the rights of a range");
      }
      it->current = true;
      it->rights = rights;
      return;
    }
    if (it->begin < end && at < it->end) {
      if (it->current) throw std::runtime_error("ranges overlap at 0x" + std::to_string(at));
      Unmap(*it);
      it = mappings_.erase(it);
      continue;
    }
    ++it;
  }
  HostMemory host;
  for (auto it = spare_.begin(); it != spare_.end() && !host; ++it) {
    if (it->first != size) continue;
    host = std::move(it->second);
    spare_.erase(it);
    break;
  }
  if (!host) host.reset(static_cast<uint8_t*>(std::aligned_alloc(0x1000, size)));
  // Its bytes are stale: the machine's setup writes every one of them.
  if (!host || uc_mem_map_ptr(uc_, at, size, rights, host.get()) != UC_ERR_OK) {
    throw std::runtime_error("cannot map at " + std::to_string(at));
  }
  mappings_.push_back({at, end, true, rights, std::move(host)});
}

void Emulator::FinishMapping() {
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (it->current) {
      ++it;
      continue;
    }
    Unmap(*it);
    it = mappings_.erase(it);
  }
}

void Emulator::Detach() { client_ = nullptr; }

Emulator* Emulator::ThreadsFree(const Arch& arch) {
  thread_local std::map<const Arch*, std::unique_ptr<Emulator>> emulators;
  std::unique_ptr<Emulator>& e = emulators[&arch];
  if (!e) e = std::make_unique<Emulator>(arch);
  return e->attached() ? nullptr : e.get();
}

void Emulator::CodeHook(uc_engine*, uint64_t address, uint32_t size, void* user) {
  static_cast<Emulator*>(user)->client_->OnCode(address, size);
}

void Emulator::AccessHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
  static_cast<Emulator*>(user)->client_->OnAccess(type, address, size, value);
}

bool Emulator::UnmappedHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  return static_cast<Emulator*>(user)->client_->OnUnmapped(type, address, size);
}

bool Emulator::ProtectedHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  static_cast<Emulator*>(user)->client_->OnProtected(type, address, size);
  return false;
}

}  // namespace emu
