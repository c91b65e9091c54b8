# The soak (tools/soak): orders and quote records with random faults through the real program,
# the simulated broker and the simulated host. Its short form runs as a test.
add_executable(soak ${CMAKE_SOURCE_DIR}/tools/soak/main.cpp
                    ${CMAKE_SOURCE_DIR}/tests/common/AutomationTestBus.cpp
                    ${CMAKE_SOURCE_DIR}/tests/common/OrderRoadE2ESupport.cpp)
target_include_directories(soak PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_dependencies(soak CVOrderServerZAD cvzad_sim)
function(soak_link_simhost)
  target_link_libraries(soak PRIVATE simhost)
  add_test(NAME soak_short COMMAND soak --short WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(soak_short PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PROGRAM_DIR=${PROGRAM_DIR};SOURCE_DIR=${CMAKE_SOURCE_DIR};XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/data;XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-home/config"
    TIMEOUT 600)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL soak_link_simhost)
