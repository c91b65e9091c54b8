# The history benchmark serves the simulated host in process.
function(history_link_simhost)
  if(TARGET bench_history)
    target_link_libraries(bench_history PRIVATE simhost)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL history_link_simhost)
