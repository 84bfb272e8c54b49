// wavegen-sim: the firmware compiled for the host, run on the board model.
#include "sim/host/host_engine.hpp"

int main(int argc, char** argv) { return runner::run_main(argc, argv, false, &host::make_engine); }
