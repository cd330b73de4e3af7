// The two folders of the engine's installation: the engine folder, which the
// running engine may write, and the state folder, which it cannot reach.
#pragma once

#include <sys/stat.h>

// The engine folder's path with its trailing '/' ("$HOME/.kiv/"), cut to
// fit size; "./.kiv/" and 0 without HOME.
int Update_GetHomeDirectory(char *buffer, int size);
// The state folder's path with its trailing '/': "$XDG_STATE_HOME/kivarena/"
// when XDG_STATE_HOME is an absolute path, else "$HOME/.local/state/kivarena/".
// 0, with the buffer empty, without HOME or when the path does not fit.
int Plug_GetStateDirectory(char *buffer, int size);
int Plug_HomeIsSet(void);

// Null when a file or folder described by st is ours and writable by nobody
// else, else why it is not.
const char *Plug_Untrusted(const struct stat &st);
// Creates the folders along a path (every component before a '/'), for our
// user only; errors show in what follows.
void Plug_MakeDirectories(char *path);

// Opens the folder that holds the file at path (the path up to its last '/',
// so "/h/.kiv/" and "/h/.kiv/curtestgl" both name "/h/.kiv"), judged by what
// was opened; what names the folder in messages. -1 when it is missing
// (*missing set), or refused (logged), and always without HOME (logged).
int Plug_OpenFolderOf(const char *path, const char *what, int *missing);
// The engine folder, opened as above; made first when create is set.
int Plug_OpenEngineDirectory(int create, int *missing);
// The state folder, opened as above; made first (with every missing folder
// along its path) when create is set. Refused, and logged, when it lies
// within the opened engine folder enginedirfd (-1: not compared yet).
int Plug_OpenStateDirectory(int enginedirfd, int create, int *missing);
// 1 when the opened state folder does not lie within the opened engine
// folder; 0, logged, when it does or that cannot be told.
int Plug_StateDirectoryApart(int statefd, int enginedirfd);

// 1 when the folder dirfd is the folder outerfd or lies below it, 0 when it
// does not, -1 when that cannot be told.
int Plug_DirectoryWithin(int dirfd, int outerfd);
// 1 when the two opened folders are on the same mount (a rename between them
// can work), 0 when not.
int Plug_SameMount(int dirfd, int otherfd);
