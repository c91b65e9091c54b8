# gridshot: pictures of the Orders and Positions grids with a few rows (run under xvfb-run).
add_executable(gridshot ${CMAKE_SOURCE_DIR}/tools/gridshot/main.cpp)
target_link_libraries(gridshot PRIVATE orderserver)
set_target_properties(gridshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
