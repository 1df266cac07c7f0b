// Small Thumb routines for the simulated chip's processor, position
// independent, with their assembly beside the machine code (built once with
// arm-none-eabi-as; the tests need no cross compiler).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace routines {

inline std::vector<uint8_t> thumb(std::initializer_list<uint16_t> halfwords,
                                  const std::string &then = "") {
    std::vector<uint8_t> code;
    for (uint16_t h : halfwords) {
        code.push_back(static_cast<uint8_t>(h));
        code.push_back(static_cast<uint8_t>(h >> 8));
    }
    code.insert(code.end(), then.begin(), then.end());
    while (code.size() % 4 != 0) {
        code.push_back(0);
    }
    return code;
}

// Prints "routine running\r\n" on UART0 as the boot ROM left it, then stays.
//     adr r2, text ; ldr r1, =0x40008000
//   next: ldrb r0, [r2] ; cmp r0, #0 ; beq done
//   wait: ldr r3, [r1, #0x14] ; lsls r3, r3, #26 ; bpl wait   @ LSR THRE
//     str r0, [r1] ; adds r2, #1 ; b next
//   done: b done ; .word 0x40008000 ; text: .asciz "routine running\r\n"
const std::string HELLO_TEXT = "routine running\r\n";
inline std::vector<uint8_t> hello() {
    return thumb({0xA206, 0x4905, 0x7810, 0x2800, 0xD005, 0x694B, 0x069B, 0xD5FC, 0x6008, 0x3201,
                  0xE7F6, 0xE7FE, 0x8000, 0x4000},
                 HELLO_TEXT + std::string(1, '\0'));
}

// Drives PIO0_7 high, then stays.
//     ldr r0, =0x50008000 ; movs r1, #0x80 ; str r1, [r0]    @ GPIO0DIR
//     ldr r0, =0x50003FFC ; str r1, [r0]                     @ GPIO0DATA
//   stay: b stay
inline std::vector<uint8_t> led_on() {
    return thumb({0x4802, 0x2180, 0x6001, 0x4802, 0x6001, 0xE7FE, 0x8000, 0x5000, 0x3FFC, 0x5000});
}

// Reads `address` (a word), then stays.
//     ldr r0, =address ; ldr r1, [r0] ; stay: b stay ; nop ; .word address
inline std::vector<uint8_t> read_word(uint32_t address) {
    return thumb({0x4801, 0x6801, 0xE7FE, 0x46C0, static_cast<uint16_t>(address),
                  static_cast<uint16_t>(address >> 16)});
}

// Writes `value` to `address`, then stays.
//     ldr r0, =address ; ldr r1, =value ; str r1, [r0] ; stay: b stay
//     .word address ; .word value
inline std::vector<uint8_t> write_word(uint32_t address, uint32_t value) {
    return thumb({0x4801, 0x4902, 0x6001, 0xE7FE, static_cast<uint16_t>(address),
                  static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(value),
                  static_cast<uint16_t>(value >> 16)});
}

// Sets SYSMEMREMAP to `remap`, then reinvokes the ISP (IAP 57), its command
// table at 0x10000400 and its result table at 0x10000420.
//     ldr r0, =0x40048000 ; movs r1, #remap ; str r1, [r0]
//     ldr r0, =0x10000400 ; movs r1, #57 ; str r1, [r0]
//     ldr r1, =0x10000420 ; ldr r2, =0x1FFF1FF1 ; blx r2
//   stay: b stay
inline std::vector<uint8_t> reinvoke_isp_with_remap(uint8_t remap) {
    return thumb({0x4804, static_cast<uint16_t>(0x2100 | remap), 0x6001, 0x4804, 0x2139, 0x6001,
                  0x4903, 0x4A04, 0x4790, 0xE7FE, 0x8000, 0x4004, 0x0400, 0x1000, 0x0420, 0x1000,
                  0x1FF1, 0x1FFF});
}

// Copies the 256 bytes at its own start into flash at 0x1000 through IAP
// (prepare sector 1, erase it, prepare, copy), then reinvokes the ISP (57).
// The command table is at 0x10000400, the result table at 0x10000420; a call
// that fails leaves the routine in a loop with the status at 0x10000420.
//     mov r7, pc ; subs r7, #4                     @ its own start
//     ldr r4, =0x10000400 ; ldr r5, =0x10000420
//     movs r0, #50 ; movs r1, #1 ; stmia r4!, {r0, r1} ; str r1, [r4] ; subs r4, #8
//     bl call                                      @ prepare 1 1
//     movs r0, #52 ; str r0, [r4] ; ldr r0, =12000 ; str r0, [r4, #12]
//     bl call                                      @ erase 1 1 12000
//     movs r0, #50 ; str r0, [r4] ; bl call        @ prepare 1 1
//     movs r0, #51 ; ldr r1, =0x1000 ; movs r3, #1 ; lsls r3, r3, #8 ; ldr r6, =12000
//     stmia r4!, {r0, r1} ; str r7, [r4] ; str r3, [r4, #4] ; str r6, [r4, #8]
//     subs r4, #8 ; bl call                        @ copy 0x1000 start 256 12000
//     movs r0, #57 ; str r0, [r4] ; bl call        @ reinvoke ISP
//   hang: b hang
//   call: push {lr} ; mov r0, r4 ; mov r1, r5 ; ldr r2, =0x1FFF1FF1 ; blx r2
//     ldr r0, [r5] ; cmp r0, #0 ; bne hang ; pop {pc}
constexpr uint32_t IAP_RESULT_TABLE = 0x10000420;
inline std::vector<uint8_t> iap_copy_to_sector_1() {
    return thumb({0x467F, 0x3F04, 0x4C16, 0x4D17, 0x2032, 0x2101, 0xC403, 0x6021, 0x3C08, 0xF000,
                  0xF81B, 0x2034, 0x6020, 0x4813, 0x60E0, 0xF000, 0xF815, 0x2032, 0x6020, 0xF000,
                  0xF811, 0x2033, 0x490F, 0x2301, 0x021B, 0x4E0D, 0xC403, 0x6027, 0x6063, 0x60A6,
                  0x3C08, 0xF000, 0xF805, 0x2039, 0x6020, 0xF000, 0xF801, 0xE7FE, 0xB500, 0x4620,
                  0x4629, 0x4A07, 0x4790, 0x6828, 0x2800, 0xD1F6, 0xBD00, 0x46C0, 0x0400, 0x1000,
                  0x0420, 0x1000, 0x2EE0, 0x0000, 0x1000, 0x0000, 0x1FF1, 0x1FFF});
}

} // namespace routines
