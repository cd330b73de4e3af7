cmake_minimum_required(VERSION 3.25)
# Compares docs/threads.md with the code: every lock rank in SYS_LOCK_RANKS
# (RANKS, the header) has a row in the lock table, in the same order, and
# every thread name given to Sys_CreateThread in the sources (SOURCES, a
# list of folders joined by '|') has a row in the thread table; nothing is
# listed that the code lacks. DOC is the page. A lock or a thread made
# around the Sys_* interface (sys/sys_threads.cpp) would have neither a rank
# nor a row: the sources must make none.
foreach(var RANKS DOC SOURCES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DRANKS=... -DDOC=... -DSOURCES=dir|dir -P check_threads_doc.cmake")
  endif()
endforeach()

# The ranks, in order.
file(READ ${RANKS} text)
string(REGEX MATCHALL "X\\((SYS_LOCK_[A-Z0-9_]+)," found "${text}")
set(ranks "")
foreach(item IN LISTS found)
  string(REGEX REPLACE "X\\((SYS_LOCK_[A-Z0-9_]+)," "\\1" name "${item}")
  list(APPEND ranks ${name})
endforeach()

# The thread names, from every source file below the folders.
string(REPLACE "|" ";" dirs "${SOURCES}")
set(threads "")
set(raw "")
foreach(dir IN LISTS dirs)
  file(GLOB_RECURSE files ${dir}/*.cpp ${dir}/*.h)
  foreach(f IN LISTS files)
    file(READ ${f} text)
    get_filename_component(base ${f} NAME_WE)
    if(NOT base MATCHES "^sys_(threads|lockcheck)$" AND text MATCHES
       "(pthread_mutex_t|pthread_cond_t|pthread_rwlock_t|pthread_spinlock_t|pthread_create|std::(recursive_|shared_|timed_)?mutex|std::condition_variable|std::j?thread)")
      string(APPEND raw "\n  ${f} makes a lock or a thread around Sys_*: ${CMAKE_MATCH_1}")
    endif()
    string(REGEX MATCHALL "Sys_CreateThread\\(\"[^\"]+\"" calls "${text}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "Sys_CreateThread\\(\"([^\"]+)\"" "\\1" name "${call}")
      list(APPEND threads ${name})
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES threads)

# The page's rows: a lock row starts with its rank, a thread row with its
# quoted name. Lines are split at ';' by CMake, so only the first piece of a
# row is looked at. Sets out to the first capture of regex on each row.
function(kiv_rows out regex)
  file(STRINGS ${DOC} rows REGEX "${regex}")
  set(found "")
  foreach(row IN LISTS rows)
    if(row MATCHES "${regex}")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
kiv_rows(doclocks "^\\| `(SYS_LOCK_[A-Z0-9_]+)` \\|")
kiv_rows(docthreads "^\\| \"([^\"]+)\"")

# Appends to problems a line, made from format with <name> replaced, for
# each name in the list from that is not in the list in.
function(kiv_missing from in format)
  foreach(name IN LISTS ${from})
    if(NOT name IN_LIST ${in})
      string(REPLACE "<name>" "${name}" line "${format}")
      string(APPEND problems "\n  ${line}")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

set(problems "${raw}")
kiv_missing(ranks doclocks "lock rank <name> has no row in ${DOC}")
kiv_missing(doclocks ranks "lock row <name> is not a rank in ${RANKS}")
if(NOT doclocks STREQUAL "" AND NOT ranks STREQUAL doclocks AND NOT problems MATCHES "lock (rank|row)")
  string(REPLACE ";" " " want "${ranks}")
  string(APPEND problems "\n  the lock rows are not in rank order: ${want}")
endif()
kiv_missing(threads docthreads "thread \"<name>\" has no row in ${DOC}")
kiv_missing(docthreads threads "thread row \"<name>\" is made by no Sys_CreateThread")
if(NOT ranks)
  string(APPEND problems "\n  no lock ranks found in ${RANKS}")
endif()
if(problems)
  message(FATAL_ERROR "${DOC} and the code disagree:${problems}")
endif()
list(LENGTH ranks nlocks)
list(LENGTH threads nthreads)
message(STATUS "${nlocks} lock ranks and ${nthreads} thread names, all listed")
