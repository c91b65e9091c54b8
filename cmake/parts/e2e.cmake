# The order road end to end: the test and the benchmark serve the simulated host in process.
function(e2e_link_simhost)
  # The shared end-to-end fixture in tests/common serves the simulated host.
  if(TARGET testcommon)
    target_link_libraries(testcommon PUBLIC simhost)
  endif()
  foreach(t host_order_road_e2e_test bench_order_road_e2e bench_stream_restart_e2e)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE simhost)
    endif()
  endforeach()
  # The benchmarks share the fixture's sources (not the test library, which brings a main).
  foreach(t bench_order_road_e2e bench_stream_restart_e2e)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common/AutomationTestBus.cpp
                                  ${CMAKE_SOURCE_DIR}/tests/common/OrderRoadE2ESupport.cpp)
      target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL e2e_link_simhost)
