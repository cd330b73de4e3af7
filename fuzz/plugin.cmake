# The plug-in core: the lines the engine writes on its output.
kiv_fuzzer(plugin_output plugin_output_fuzz.cpp kiv_plugin kiv_sys)
