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
# was not extracted, when a renamed name is still called in the copy, when
# a name the renaming should produce is not called there, or when the copy
# calls an allocator or output stream by a name the renaming does not reach.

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
set(_renamed "")
foreach(_r ${_renames})
  string(REGEX MATCH "^[^=]+" _old "${_r}")
  list(APPEND _renamed "${_old}")
  string(REGEX REPLACE "^[^=]+=" "" _new "${_r}")
  if(_old IN_LIST _undefined)
    string(APPEND _faults "\n  ${_old} is still called in the copy of ${VN_MEMBER}")
  elseif(NOT _new IN_LIST _undefined)
    string(APPEND _faults "\n  ${VN_MEMBER} calls no ${_old}, so nothing calls ${_new}"
                          " (its calls go by another name)")
  endif()
endforeach()
# Nor may the copy reach an allocator or an output stream by a name the
# renaming does not cover (a Tcl calling its allocator by two names, or a
# matcher that also reallocates): its blocks would cross allocators.
set(_foreign TclpAlloc TclpFree TclpRealloc Tcl_Alloc Tcl_Free Tcl_Realloc
    Tcl_AttemptAlloc Tcl_AttemptRealloc Tcl_DbCkalloc Tcl_DbCkfree Tcl_DbCkrealloc
    Tcl_AttemptDbCkalloc Tcl_AttemptDbCkrealloc malloc calloc realloc free reallocarray
    posix_memalign aligned_alloc memalign valloc printf fprintf vprintf vfprintf
    __printf_chk __fprintf_chk __vprintf_chk __vfprintf_chk puts fputs putchar putc fputc
    fwrite fflush fputs_unlocked fputc_unlocked putc_unlocked putchar_unlocked
    fwrite_unlocked fflush_unlocked)
foreach(_name ${_foreign})
  if(_name IN_LIST _undefined AND NOT _name IN_LIST _renamed)
    string(APPEND _faults "\n  ${VN_MEMBER} calls ${_name}, which the renaming does not reach")
  endif()
endforeach()
if(_faults)
  file(REMOVE "${VN_COPY}")
  message(FATAL_ERROR "${_where}:${_faults}")
endif()
