// wavegen-emu: the real ARM image on the emulated Cortex-M0 and the board model.
#include "emu/engine.hpp"

int main(int argc, char** argv) { return runner::run_main(argc, argv, true, &make_emu_engine); }
