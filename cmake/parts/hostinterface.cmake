# The host side's interface file: the program writes it beside its own at registration, and the
# simulated host and the GDBus example host declare their objects from it. It is compiled in.
set(HOST_INTERFACE_XML ${CMAKE_SOURCE_DIR}/src/host/Corvalent.ICVDataServerCallback.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HOST_INTERFACE_XML})
file(READ ${HOST_INTERFACE_XML} HOST_INTERFACE_TEXT)
set(HOST_INTERFACE_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${HOST_INTERFACE_DIR}/HostInterfaceXml.h
  CONTENT "#pragma once\n// Generated from src/host/Corvalent.ICVDataServerCallback.xml.\ninline constexpr const char* HostInterfaceXml = R\"xml(\${HOST_INTERFACE_TEXT})xml\";\n")
# The same text as a C string literal, for the C host.
string(REPLACE "\\" "\\\\" HOST_INTERFACE_C "${HOST_INTERFACE_TEXT}")
string(REPLACE "\"" "\\\"" HOST_INTERFACE_C "${HOST_INTERFACE_C}")
string(REPLACE "\n" "\\n\"\n\"" HOST_INTERFACE_C "${HOST_INTERFACE_C}")
file(CONFIGURE OUTPUT ${HOST_INTERFACE_DIR}/host_interface_xml.h
  CONTENT "/* Generated from src/host/Corvalent.ICVDataServerCallback.xml. */\nstatic const char host_interface_xml[] =\n\"\${HOST_INTERFACE_C}\";\n")
target_include_directories(orderserver PUBLIC ${HOST_INTERFACE_DIR})

# The example host in C on GLib's GDBus, single-threaded: a test program.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
enable_language(C)
add_executable(gdbus-host ${CMAKE_SOURCE_DIR}/examples/gdbus_host.c)
target_include_directories(gdbus-host PRIVATE ${HOST_INTERFACE_DIR})
target_link_libraries(gdbus-host PRIVATE PkgConfig::GIO)
# GLib is not built with the sanitizers: the host stays plain in every build (it is not under test).
target_compile_options(gdbus-host PRIVATE -fno-sanitize=all)
target_link_options(gdbus-host PRIVATE -fno-sanitize=all)
set_target_properties(gdbus-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

function(gdbus_host_test_setup)
  if(TARGET host_gdbus_host_example_test)
    add_dependencies(host_gdbus_host_example_test gdbus-host)
    target_compile_definitions(host_gdbus_host_example_test PRIVATE GDBUS_HOST_PATH="$<TARGET_FILE:gdbus-host>")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL gdbus_host_test_setup)
