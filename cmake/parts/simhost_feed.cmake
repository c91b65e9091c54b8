# The simulated host's data-server members: decoded with the program's own wire reader.
target_sources(simhost PRIVATE ${CMAKE_SOURCE_DIR}/sim/host/DataFeedHost.cpp ${CMAKE_SOURCE_DIR}/sim/host/DataFeedHost.h)
target_link_libraries(simhost PUBLIC orderserver)

# Tests and benchmarks of the host feed that serve the simulated host in process.
function(hostfeed_link_simhost)
  foreach(t host_hostfeed_bus_test bench_hostfeed)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE simhost)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hostfeed_link_simhost)

# The market-data benchmark runs the real program like the end-to-end order benchmark, against a
# plain libdbus sender.
pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
function(marketdata_bench_link)
  if(TARGET bench_marketdata_e2e)
    target_link_libraries(bench_marketdata_e2e PRIVATE simhost PkgConfig::DBUS1)
    target_sources(bench_marketdata_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests/common/AutomationTestBus.cpp
                                                ${CMAKE_SOURCE_DIR}/tests/common/OrderRoadE2ESupport.cpp)
    target_include_directories(bench_marketdata_e2e PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL marketdata_bench_link)
