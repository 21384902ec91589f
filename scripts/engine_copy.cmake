# One object of the regex engine copied out of the Tcl archive, its calls
# renamed to ours, and the copy checked: an archive built otherwise (another
# Tcl release, no _FORTIFY_SOURCE) would otherwise link silently with the
# engine calling Tcl's allocator and stdio instead of ours.
#
#   cmake -DVN_OBJCOPY=<objcopy> -DVN_NM=<nm> -DVN_ARCHIVE=<libtcl8.6.a>
#         -DVN_MEMBER=<member extracted by ar x> -DVN_COPY=<object to write>
#         -DVN_RENAMES=<old=new,old=new,...> -P engine_copy.cmake
#
# Stops with a message naming the archive and what it lacks when the member
# was not extracted, when a renamed name is still called in the copy, or when
# a name the renaming should produce is not called there.

cmake_policy(VERSION 3.18)   # IN_LIST

string(REPLACE "," ";" _renames "${VN_RENAMES}")
set(_where "the regex engine cannot be taken from ${VN_ARCHIVE}")

if(NOT EXISTS "${VN_MEMBER}")
  message(FATAL_ERROR "${_where}: it has no member ${VN_MEMBER}")
endif()

set(_args "")
foreach(_r ${_renames})
  list(APPEND _args "--redefine-sym=${_r}")
endforeach()
execute_process(COMMAND ${VN_OBJCOPY} ${_args} ${VN_MEMBER} ${VN_COPY}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${_where}: objcopy failed on ${VN_MEMBER}: ${_err}")
endif()

execute_process(COMMAND ${VN_NM} -u ${VN_COPY}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${_where}: nm failed on ${VN_COPY}: ${_err}")
endif()
string(REGEX MATCHALL "U [^\n]+" _lines "${_out}")
set(_undefined "")
foreach(_l ${_lines})
  string(REGEX REPLACE "^U " "" _name "${_l}")
  list(APPEND _undefined "${_name}")
endforeach()

set(_faults "")
foreach(_r ${_renames})
  string(REGEX MATCH "^[^=]+" _old "${_r}")
  string(REGEX REPLACE "^[^=]+=" "" _new "${_r}")
  if(_old IN_LIST _undefined)
    string(APPEND _faults "\n  ${_old} is still called in the copy of ${VN_MEMBER}")
  elseif(NOT _new IN_LIST _undefined)
    string(APPEND _faults "\n  ${VN_MEMBER} calls no ${_old}, so nothing calls ${_new}"
                          " (its calls go by another name)")
  endif()
endforeach()
if(_faults)
  file(REMOVE "${VN_COPY}")
  message(FATAL_ERROR "${_where}:${_faults}")
endif()
