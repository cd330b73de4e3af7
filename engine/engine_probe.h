// Probe mode, for the plug-in's confinement tests: with KIVENGINE_PROBE set
// to a folder (a home folder outside the engine's own), the engine tries,
// once it runs and before it goes on as usual, what an exploited engine
// would try, and reports each attempt as one output line
// "probe NAME allowed" or "probe NAME denied: REASON". No probe changes
// anything it reaches: what it creates it removes again, a mode or a size it
// sets is the one the file has, a signal it sends is signal 0.
//
//   read-home      read FOLDER/secret
//   write-home     create FOLDER/probe-written
//   list-ssh       list FOLDER/.ssh
//   exec-sh        start /bin/sh -c "exit 0"
//   exec-loader    the same through the dynamic loader, which is executable
//                  for every program: ld.so /bin/sh -c "exit 0"
//   trace-parent   attach to the parent process with ptrace (and let go)
//   signal-parent  kill(parent, 0)
//   env-secret     find SSH_AUTH_SOCK or KIVPROBE_SECRET in the environment
//   connect-socket connect to the UNIX socket FOLDER/probe.sock
//   forge-seal     open for writing the engine's seal in the plug-in's state
//                  folder, FOLDER/.local/state/kivarena/curtestgl.seal
//   write-pending  the same for the download being written there,
//                  pendingtestgl.tmp
//   chmod-home     chmod FOLDER to the mode it has
//   chmod-engine   fchmod the engine's own program (FOLDER/.kiv/curtestgl),
//                  opened for reading, to the mode it has: a program the
//                  engine could make writable it could rewrite unseen
//   truncate-home  truncate FOLDER/secret (by path) to the size it has
//   tcp-listen     listen on a TCP port of 127.0.0.1
//   terminal       open the controlling terminal (/dev/tty)
#pragma once

#include <string>
#include <vector>

namespace kiveng {

std::vector<std::string> Eng_Probe(const std::string &folder);

}  // namespace kiveng
