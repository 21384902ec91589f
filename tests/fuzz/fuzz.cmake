# Fuzz harnesses: tests/fuzz/<name>.cpp defines LLVMFuzzerTestOneInput.
#   replay_<name>  the harness with a plain main that feeds it the seed
#                  corpus tests/fuzz/corpus/<name>/ once; a ctest test
#                  "fuzz_<name>" in every build (no clang needed)
#   fuzz_<name>    the harness under libFuzzer (VN_FUZZ=ON, clang); the
#                  target "fuzzers" builds them all (see tests/fuzz/run.sh)
# Each entry: name, then the modules it needs (all built; one of them among
# the test modules for the replay).
set(_vn_fuzz_harnesses
  "registry_image:registry"
  "registry_ini:registry"
  "registry_csv:registry,csv"
  "registry_ops:registry"
  "isxf_reader:serial"
  "csv_table:csv"
  "csv_stream:csv"
  "cmdline:cmdline"
  "regex:text"
  "number:text"
  "escape:text"
  "tokens:text"
  "env_expand:envMgr"
  "textconv:TextConv")

set(_vn_fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
if(VN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VN_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_custom_target(fuzzers)
endif()

foreach(_entry ${_vn_fuzz_harnesses})
  string(REPLACE ":" ";" _parts ${_entry})
  list(GET _parts 0 _name)
  list(GET _parts 1 _mods)
  string(REPLACE "," ";" _mods ${_mods})
  set(_built TRUE)
  set(_tested FALSE)
  foreach(_m ${_mods})
    if(NOT _m IN_LIST VN_MODULES)
      set(_built FALSE)
    endif()
    if(_m IN_LIST VN_TEST_MODULES)
      set(_tested TRUE)
    endif()
  endforeach()
  if(NOT _built)
    continue()
  endif()
  if(_tested)
    add_executable(replay_${_name} ${_vn_fuzz_dir}/${_name}.cpp ${_vn_fuzz_dir}/replay_main.cpp)
    target_link_libraries(replay_${_name} PRIVATE utilitis)
    add_test(NAME fuzz_${_name} COMMAND replay_${_name} ${_vn_fuzz_dir}/corpus/${_name})
    set_tests_properties(fuzz_${_name} PROPERTIES TIMEOUT 300)
  endif()
  if(VN_FUZZ)
    add_executable(fuzz_${_name} EXCLUDE_FROM_ALL ${_vn_fuzz_dir}/${_name}.cpp)
    target_link_libraries(fuzz_${_name} PRIVATE utilitis)
    target_compile_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${_name})
  endif()
endforeach()
