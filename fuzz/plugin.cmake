# The plug-in core: the engine's output lines.
kiv_fuzzer(engine_lines engine_lines_fuzz.cpp kiv_plugin kiv_sys)
