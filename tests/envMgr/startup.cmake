# The start-up probe linked into the library's own link unit, ahead of every
# library object: its static object stands for a static of the library.
if(VN_BUILD_TESTS AND NOT VN_FUZZ AND TARGET test_envMgr AND TARGET utilitis)
  add_executable(startup_probe ${CMAKE_SOURCE_DIR}/tests/envMgr/startup_probe.cpp
                 ${VN_LIBRARY_OBJECTS})
  target_compile_definitions(startup_probe PRIVATE VN_STARTUP_PROBE_MAIN=1)
  target_include_directories(startup_probe PRIVATE ${CMAKE_SOURCE_DIR}/utilitis/src)
  target_link_libraries(startup_probe PRIVATE ${TCL_STATIC} z m ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(test_envMgr startup_probe)
endif()
