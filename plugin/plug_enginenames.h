// The names of the engine's files. The installed engine lives in the engine
// folder; everything that decides whether it is trusted lives in the state
// folder (plug_enginedirs.cpp).
#pragma once

// In the engine folder: the engine itself.
inline constexpr char plug_installedname[] = "curtestgl";
// In the state folder: what the installed engine was last found to be
// (plug_engineseal.cpp).
inline constexpr char plug_sealname[] = "curtestgl.seal";
// In the state folder: the engine download being written, or a finished one
// not yet promoted.
inline constexpr char plug_pendingname[] = "pendingtestgl.tmp";
// In the state folder, beside the pending engine while it holds the first
// part of a download that broke off: what is needed to ask for the rest
// (plug_engineresume.cpp). Written as this name with ".new" appended first.
inline constexpr char plug_resumename[] = "pendingtestgl.resume";
