# The placeholder's layout of engine status texts, and the splash scaler.
kiv_fuzzer(view_layout view_layout_fuzz.cpp kiv_npapi kiv_plugin kiv_sys)
