# One libFuzzer program per fuzz/*_fuzz.cpp, all built by the target "fuzzers" (scripts/fuzz runs them).
if(NOT FUZZ)
  return()
endif()
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
add_custom_target(fuzzers)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE orderserver)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endforeach()

# The Variant reader is fed through a real peer connection, driven from libdbus.
pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
target_link_libraries(variant_fuzz PRIVATE PkgConfig::DBUS1)
