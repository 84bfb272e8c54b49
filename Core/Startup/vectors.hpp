// The vector table: initial stack pointer, then the exception handlers by number.
#pragma once
#include <cstdint>

extern "C" {
using VectorEntry = void (*)(void);
constexpr int vector_count = 16 + 32;
extern const VectorEntry vector_table[vector_count];
void Reset_Handler(void);
void Default_Handler(void);
}

// The steps of the reset path, apart so each can be run on its own.
namespace startup {
using InitFunction = void (*)(void);
// Word by word: [to, to_end) from `from`.
void copy_words(const std::uint32_t* from, std::uint32_t* to, std::uint32_t* to_end);
void zero_words(std::uint32_t* from, std::uint32_t* end);
// Calls each entry of [begin, end) in order.
void run_all(const InitFunction* begin, const InitFunction* end);
}  // namespace startup
