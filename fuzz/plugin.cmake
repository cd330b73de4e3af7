# The plug-in core: the lines the engine writes on its output.
kiv_fuzzer(plugin_output plugin_output_fuzz.cpp kiv_plugin kiv_sys)
# Signed releases: the description, minisign's signature file and key lines.
kiv_fuzzer(release_desc release_desc_fuzz.cpp kiv_plugin kiv_sys)
kiv_fuzzer(release_sig release_sig_fuzz.cpp kiv_plugin kiv_sys)
kiv_fuzzer(release_key release_key_fuzz.cpp kiv_plugin kiv_sys)
