// The vector table: initial stack pointer, then the exception handlers by number.
#pragma once

extern "C" {
using VectorEntry = void (*)(void);
constexpr int vector_count = 16 + 32;
extern const VectorEntry vector_table[vector_count];
void Reset_Handler(void);
void Default_Handler(void);
}
