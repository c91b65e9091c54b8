# The simulated broker: a proxy plugin in the program folder's "ZAD API/Simulator".
file(GLOB SIM_BROKER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/broker/*.cpp)
add_library(cvzad_sim MODULE ${SIM_BROKER_SOURCES})
target_include_directories(cvzad_sim PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/sim/broker)
target_link_libraries(cvzad_sim PRIVATE Threads::Threads)
set_target_properties(cvzad_sim PROPERTIES
  PREFIX "" OUTPUT_NAME "CVZAD" SUFFIX ".DLL"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY "${PROGRAM_DIR}/ZAD API/Simulator")
add_dependencies(CVOrderServerZAD cvzad_sim)

# Broker API folders for the tests. The test executables' own folder offers only the simulator,
# so every controller a test makes loads it. A second program folder holds the folders that fail
# to load in the ways a real one can, and the simulator at two depths (links to the one library).
set(TEST_ZAD_API "${CMAKE_BINARY_DIR}/tests/ZAD API")
set(TEST_BROKER_PROGRAM_API "${CMAKE_BINARY_DIR}/tests/broker-program/ZAD API")
# Build trees made before this layout kept the broken plugins beside the tests' simulator.
foreach(stale Empty NoEntry NotALibrary OldAbi Vendor)
  file(REMOVE_RECURSE "${TEST_ZAD_API}/${stale}")
endforeach()
add_custom_command(TARGET cvzad_sim POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TEST_ZAD_API}/Simulator"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:cvzad_sim>" "${TEST_ZAD_API}/Simulator/CVZAD.DLL")
file(MAKE_DIRECTORY "${TEST_BROKER_PROGRAM_API}/Simulator" "${TEST_BROKER_PROGRAM_API}/Vendor/Beta")
file(CREATE_LINK "${TEST_ZAD_API}/Simulator/CVZAD.DLL" "${TEST_BROKER_PROGRAM_API}/Simulator/CVZAD.DLL" SYMBOLIC)
file(CREATE_LINK "${TEST_ZAD_API}/Simulator/CVZAD.DLL" "${TEST_BROKER_PROGRAM_API}/Vendor/Beta/CVZAD.DLL" SYMBOLIC)
file(GLOB TEST_BROKER_PLUGINS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/broker/plugins/*.cpp)
foreach(src ${TEST_BROKER_PLUGINS})
  get_filename_component(name ${src} NAME_WE)
  add_library(testplugin_${name} MODULE ${src})
  target_include_directories(testplugin_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(testplugin_${name} PROPERTIES
    PREFIX "" OUTPUT_NAME "CVZAD" SUFFIX ".DLL"
    LIBRARY_OUTPUT_DIRECTORY "${TEST_BROKER_PROGRAM_API}/${name}")
endforeach()
# A folder offered by the list but holding no library, and a file that is not a library at all.
file(MAKE_DIRECTORY "${TEST_BROKER_PROGRAM_API}/Empty")
file(MAKE_DIRECTORY "${TEST_BROKER_PROGRAM_API}/NotALibrary")
file(WRITE "${TEST_BROKER_PROGRAM_API}/NotALibrary/CVZAD.DLL" "this is not a shared library\n")
