# The reference engine's input parser and command handling.
kiv_fuzzer(engine_lines engine_lines_fuzz.cpp kivengine_core)
