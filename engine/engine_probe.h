// Probe mode, for the plug-in's confinement tests: with KIVENGINE_PROBE set
// to a folder (a home folder outside the engine's own), the engine tries,
// once it runs and before it goes on as usual, what an exploited engine
// would try, and reports each attempt as one output line
// "probe NAME allowed" or "probe NAME denied: REASON":
//
//   read-home    read FOLDER/secret
//   write-home   create FOLDER/probe-written (removed again when it worked)
//   list-ssh     list FOLDER/.ssh
//   exec-sh      start /bin/sh -c "exit 0"
//   trace-parent attach to the parent process with ptrace (and let go)
#pragma once

#include <string>
#include <vector>

namespace kiveng {

std::vector<std::string> Eng_Probe(const std::string &folder);

}  // namespace kiveng
