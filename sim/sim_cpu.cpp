#include "sim/sim_cpu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unicorn/unicorn.h>

#include "common/lpc_facts.h"

namespace {

// The emulator maps memory in pages of this size.
constexpr uint32_t PAGE = 2048;
constexpr uint16_t WFI_INSTRUCTION = 0xBF30;

// The emulator's numbers for the exceptions it raises.
const char *exception_name(uint32_t number) {
    switch (number) {
    case 1:
        return "an undefined instruction";
    case 2:
        return "a supervisor call (SVC)";
    case 4:
        return "a data access fault";
    case 7:
        return "a breakpoint (BKPT)";
    case 18:
        return "a branch to an address without the Thumb bit";
    case 22:
        return "an unaligned access";
    default:
        return nullptr;
    }
}

uc_engine *engine(const sim_cpu *cpu) {
    return static_cast<uc_engine *>(cpu->engine);
}

// Ends the run before the block at `address`. The emulator does not always
// bring the program counter up to date before a block (with a code hook in
// place it does not), so the run sets it afterwards.
void stop_before(sim_cpu *cpu, uint64_t address) {
    cpu->block_stop = true;
    cpu->block_address = static_cast<uint32_t>(address);
    uc_emu_stop(engine(cpu));
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

int uc_register(sim_cpu_register reg) {
    switch (reg) {
    case SIM_SP:
        return UC_ARM_REG_SP;
    case SIM_LR:
        return UC_ARM_REG_LR;
    case SIM_PC:
        return UC_ARM_REG_PC;
    case SIM_XPSR:
        return UC_ARM_REG_XPSR;
    case SIM_PRIMASK:
        return UC_ARM_REG_PRIMASK;
    case SIM_CONTROL:
        return UC_ARM_REG_CONTROL;
    default:
        return UC_ARM_REG_R0 + static_cast<int>(reg);
    }
}

// Called as each block of instructions (up to the next branch) begins: the
// instructions are counted a block at a time, which costs the emulator far
// less than a call before every instruction. Thumb instructions are 2 bytes
// but for a few (BL, MSR, MRS, the barriers), so size / 2 is the count, as
// near as the model's one cycle an instruction needs.
// Stopping here, before the block, leaves it whole to the next run. (A stop
// from inside a peripheral access would run that access again.) So a stop
// that a peripheral asks for comes before the next block, and a run ends
// before a block that would take it past its limit, unless it has run
// nothing yet.
// Code may run from the first 512 bytes while flash is mapped there, not
// while the boot ROM's vectors are: a block that starts there is the first
// instruction run there, as no block runs into them from above.
void on_block(uc_engine *, uint64_t address, uint32_t size, void *data) {
    sim_cpu *cpu = static_cast<sim_cpu *>(data);
    const uint64_t instructions = std::max<uint32_t>(size / 2, 1);
    if (cpu->bus_stop) {
        stop_before(cpu, address);
        return;
    }
    if (cpu->executed > 0 && cpu->executed + instructions > cpu->limit) {
        cpu->limit_stop = true;
        stop_before(cpu, address);
        return;
    }
    if (cpu->rom_at_zero && address < LPC_BOOT_VECTORS_SIZE) {
        cpu->fault = "ran the boot ROM's vectors at " + hex(address) +
                     " (SYSMEMREMAP maps the boot ROM at 0; its code is not modelled)";
        stop_before(cpu, address);
        return;
    }
    cpu->executed += instructions;
}

void on_exception(uc_engine *uc, uint32_t number, void *data) {
    sim_cpu *cpu = static_cast<sim_cpu *>(data);
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    // 3: an instruction fetch from no executable memory; 8: a branch to an
    // exception return value. Both leave the emulator for the chip to handle.
    if (number == 3 || number == 8) {
        cpu->fetch_escape = true;
        cpu->escape_address = pc;
    } else if (cpu->fault.empty()) {
        const char *name = exception_name(number);
        cpu->fault = (name != nullptr ? std::string(name) : "exception " + std::to_string(number)) +
                     " at " + hex(pc) + " (the fault handlers are not modelled)";
    }
    uc_emu_stop(uc);
}

bool on_bad_access(uc_engine *uc, uc_mem_type type, uint64_t address, int, int64_t, void *data) {
    sim_cpu *cpu = static_cast<sim_cpu *>(data);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        cpu->fetch_escape = true;
        cpu->escape_address = static_cast<uint32_t>(address);
    } else if (cpu->fault.empty()) {
        bool flash = address < cpu->memory->flash.size();
        cpu->fault = flash ? "write to flash at " + hex(address) + " (flash is written by IAP only)"
                           : "access to unmodelled " + hex(address);
    }
    uc_emu_stop(uc);
    return false;
}

uint64_t on_mmio_read(uc_engine *, uint64_t offset, unsigned size, void *data) {
    sim_cpu_block_context *block = static_cast<sim_cpu_block_context *>(data);
    sim_cpu *cpu = block->cpu;
    uint32_t value = 0;
    int result =
        cpu->bus.read(cpu->bus.context, block->base + static_cast<uint32_t>(offset), size, &value);
    cpu->bus_stop = cpu->bus_stop || result != 0;
    return value;
}

void on_mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *data) {
    sim_cpu_block_context *block = static_cast<sim_cpu_block_context *>(data);
    sim_cpu *cpu = block->cpu;
    int result = cpu->bus.write(cpu->bus.context, block->base + static_cast<uint32_t>(offset), size,
                                static_cast<uint32_t>(value));
    cpu->bus_stop = cpu->bus_stop || result != 0;
}

void fill_low_page(sim_cpu *cpu) {
    const sim_memory *memory = cpu->memory;
    std::memcpy(cpu->low_page.data(), memory->flash.data(), PAGE);
    std::memcpy(cpu->low_page.data(), memory->rom.data(), LPC_BOOT_VECTORS_SIZE);
}

} // namespace

sim_cpu::~sim_cpu() {
    if (engine != nullptr) {
        uc_close(static_cast<uc_engine *>(engine));
    }
}

std::string sim_cpu_model() {
    unsigned major = 0;
    unsigned minor = 0;
    uc_version(&major, &minor);
    return "Cortex-M0 in the Unicorn emulator " + std::to_string(major) + "." +
           std::to_string(minor);
}

int sim_cpu_open(sim_cpu *cpu, sim_memory *memory, const sim_cpu_bus *bus, std::string *error) {
    cpu->memory = memory;
    cpu->bus = *bus;
    if (memory->ram.size() % PAGE != 0 || memory->flash.size() % PAGE != 0) {
        *error = "the emulator maps memory in 2 KB pages; this part's RAM or flash is not a "
                 "multiple of them";
        return -1;
    }
    uc_engine *uc = nullptr;
    uc_err err = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
    if (err != UC_ERR_OK) {
        *error = std::string("cannot start the emulator: ") + uc_strerror(err);
        return -1;
    }
    cpu->engine = uc;
    cpu->low_page.assign(PAGE, 0);
    // The callbacks keep pointers to the entries: no reallocation after this.
    cpu->blocks.reserve(static_cast<size_t>(bus->block_count));
    uc_hook hook;
    bool ok = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0) == UC_ERR_OK;
    ok =
        ok && uc_mem_map_ptr(uc, LPC_FLASH_BASE + PAGE, memory->flash.size() - PAGE,
                             UC_PROT_READ | UC_PROT_EXEC, memory->flash.data() + PAGE) == UC_ERR_OK;
    ok = ok && uc_mem_map_ptr(uc, LPC_RAM_BASE, memory->ram.size(), UC_PROT_ALL,
                              memory->ram.data()) == UC_ERR_OK;
    for (int i = 0; ok && i < bus->block_count; i++) {
        cpu->blocks.push_back({cpu, bus->blocks[i].base});
        ok = uc_mmio_map(uc, bus->blocks[i].base, bus->blocks[i].size, on_mmio_read,
                         &cpu->blocks.back(), on_mmio_write, &cpu->blocks.back()) == UC_ERR_OK;
    }
    ok = ok && uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), cpu, 1,
                           0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_exception), cpu, 1,
                           0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_bad_access),
                           cpu, 1, 0) == UC_ERR_OK;
    if (!ok) {
        *error = "cannot set up the emulator's memory map";
        return -1;
    }
    cpu->rom_at_zero = true;
    sim_cpu_map_boot_rom(cpu, false);
    return 0;
}

void sim_cpu_map_boot_rom(sim_cpu *cpu, bool rom_at_zero) {
    if (rom_at_zero == cpu->rom_at_zero) {
        return;
    }
    uc_engine *uc = engine(cpu);
    uc_mem_unmap(uc, LPC_FLASH_BASE, PAGE);
    cpu->rom_at_zero = rom_at_zero;
    uint8_t *page = cpu->memory->flash.data();
    if (rom_at_zero) {
        fill_low_page(cpu);
        page = cpu->low_page.data();
    }
    uc_mem_map_ptr(uc, LPC_FLASH_BASE, PAGE, UC_PROT_READ | UC_PROT_EXEC, page);
    uc_ctl_remove_cache(uc, LPC_FLASH_BASE, PAGE);
}

void sim_cpu_memory_changed(sim_cpu *cpu, uint32_t address, uint32_t count) {
    if (cpu->rom_at_zero && address < PAGE) {
        fill_low_page(cpu);
    }
    uc_ctl_remove_cache(engine(cpu), address, static_cast<uint64_t>(address) + count);
}

void sim_cpu_start(sim_cpu *cpu, uint32_t pc, uint32_t sp) {
    // Whatever was translated before may have changed since. (Dropping only
    // flash and RAM is quick; flushing everything clears the emulator's
    // whole code buffer.)
    sim_cpu_memory_changed(cpu, LPC_FLASH_BASE, static_cast<uint32_t>(cpu->memory->flash.size()));
    sim_cpu_memory_changed(cpu, LPC_RAM_BASE, static_cast<uint32_t>(cpu->memory->ram.size()));
    for (int reg = SIM_R0; reg <= SIM_R12; reg++) {
        sim_cpu_set(cpu, static_cast<sim_cpu_register>(reg), 0);
    }
    sim_cpu_set(cpu, SIM_PRIMASK, 0);
    sim_cpu_set(cpu, SIM_CONTROL, 0);
    sim_cpu_set(cpu, SIM_LR, 0xFFFFFFFF);
    sim_cpu_set(cpu, SIM_XPSR, 1u << 24); // Thumb
    sim_cpu_set(cpu, SIM_SP, sp);
    sim_cpu_set(cpu, SIM_PC, pc);
}

uint32_t sim_cpu_get(sim_cpu *cpu, sim_cpu_register reg) {
    uint32_t value = 0;
    uc_reg_read(engine(cpu), uc_register(reg), &value);
    return value;
}

void sim_cpu_set(sim_cpu *cpu, sim_cpu_register reg, uint32_t value) {
    uc_reg_write(engine(cpu), uc_register(reg), &value);
}

sim_cpu_result sim_cpu_run(sim_cpu *cpu, uint64_t limit) {
    cpu->executed = 0;
    cpu->limit = limit;
    cpu->limit_stop = false;
    cpu->block_stop = false;
    cpu->bus_stop = false;
    cpu->fault.clear();
    cpu->fetch_escape = false;
    uc_engine *uc = engine(cpu);
    uint32_t pc = sim_cpu_get(cpu, SIM_PC);
    uc_err err = uc_emu_start(uc, pc | 1, 0xFFFFFFFFull, 0, 0);
    if (cpu->block_stop) {
        sim_cpu_set(cpu, SIM_PC, cpu->block_address);
    }
    sim_cpu_result result;
    result.executed = cpu->executed;
    uint32_t now_pc = sim_cpu_get(cpu, SIM_PC);
    if (!cpu->fault.empty()) {
        result.stop = SIM_CPU_FAULT;
        result.anomaly = cpu->fault;
    } else if (cpu->fetch_escape) {
        result.stop = SIM_CPU_ESCAPE;
        result.address = cpu->escape_address;
    } else if (cpu->bus_stop) {
        result.stop = SIM_CPU_BUS;
    } else if (err == UC_ERR_INSN_INVALID) {
        result.stop = SIM_CPU_FAULT;
        result.anomaly = "an undefined instruction at " + hex(now_pc);
    } else if (err != UC_ERR_OK) {
        result.stop = SIM_CPU_FAULT;
        result.anomaly =
            std::string("the emulator stopped: ") + uc_strerror(err) + " at " + hex(now_pc);
    } else if (cpu->limit_stop) {
        result.stop = SIM_CPU_LIMIT;
    } else {
        uint16_t previous = 0;
        uc_mem_read(uc, now_pc - 2, &previous, sizeof previous);
        if (previous == WFI_INSTRUCTION) {
            result.stop = SIM_CPU_SLEEP;
        } else {
            result.stop = SIM_CPU_FAULT;
            result.anomaly = "the emulator stopped for no known reason at " + hex(now_pc);
        }
    }
    return result;
}
