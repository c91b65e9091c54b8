# The simulated host: its callback service as a library (tests and benchmarks serve it in
# process) and as the program cvdataserver-sim in the program folder.
add_library(simhost STATIC ${CMAKE_SOURCE_DIR}/sim/host/CallbackHost.cpp ${CMAKE_SOURCE_DIR}/sim/host/CallbackHost.h)
target_include_directories(simhost PUBLIC ${CMAKE_SOURCE_DIR}/sim/host)
target_link_libraries(simhost PUBLIC Qt6::Core Qt6::DBus)

add_executable(cvdataserver-sim ${CMAKE_SOURCE_DIR}/sim/host/callback_host_main.cpp)
target_link_libraries(cvdataserver-sim PRIVATE simhost)

# Tests and benchmarks that serve the simulated host in process (they are defined after this
# fragment runs, hence the deferred call).
function(orders_link_simhost)
  foreach(t platform_oleobject_test host_hostcallback_test bench_order_road)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE simhost)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orders_link_simhost)
