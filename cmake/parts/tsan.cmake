# The ThreadSanitizer suite (scripts/test --tsan): the threaded units and the end-to-end roads.
# Its tests carry the label "tsan"; the target tsan_suite builds them and what they start or load.
set(TSAN_SUITE_TESTS
  # threads and gates, pools, the event queue, the scheduler, the message pump, internet time
  support_thread_test support_pool_test support_event_queue_test support_scheduler_test
  support_process_messages_test support_ntp_test platform_messages_test platform_comserver_test
  # the host feed's delivery threads, in process and over the bus
  host_hostfeed_test host_hostfeed_bus_test
  # market data, history, the broker link and its event sink, the order road in process
  marketdata_marketdata_test marketdata_history_test broker_link_test broker_event_sink_test
  broker_event_queue_test
  core_orderroad_test
  # end to end: the real program between the simulated host and the simulated broker
  host_order_road_e2e_test host_marketdata_e2e_test host_history_e2e_test
  host_positions_heartbeat_e2e_test app_program_instance_test host_python_host_example_test
  host_gdbus_host_example_test
  # no copy outlives its bus; the log, traces and the program's own lines on standard error
  # without blocking
  app_bus_lifetime_test core_log_echo_test app_standard_streams_test
  # broker and host faults during the order road and the stream
  host_fault_injection_orders_test host_fault_injection_stream_test host_fault_injection_host_test
  # restarts of the stream and the end of the program during host calls
  host_stream_restart_e2e_test
  # child processes started while threads run
  tsan_process_start_test)

function(tsan_suite_setup)
  add_custom_target(tsan_suite)
  foreach(t ${TSAN_SUITE_TESTS})
    if(TARGET ${t})
      add_dependencies(tsan_suite ${t})
      # The program's tests: itself, or its shards.
      get_property(names GLOBAL PROPERTY TESTS_OF_${t})
      foreach(name ${names})
        set_property(TEST ${name} APPEND PROPERTY LABELS tsan)
      endforeach()
    endif()
  endforeach()
  # The program with the simulated broker, the simulated host and client, the time-zone files and
  # the broker plugins that the link test loads.
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    if(t MATCHES "^(CVOrderServerZAD|cvzad_sim|cvdataserver-sim|orderserver-client|timezone_files|testplugin_.*)$")
      add_dependencies(tsan_suite ${t})
    endif()
  endforeach()
  # Every test program of a ThreadSanitizer build gets the clone wrapper (tests/tsan/VforkAsFork.cpp).
  if(TSAN AND TARGET testcommon)
    target_sources(testcommon INTERFACE ${CMAKE_SOURCE_DIR}/tests/tsan/VforkAsFork.cpp)
    target_link_libraries(testcommon INTERFACE ${CMAKE_DL_LIBS})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tsan_suite_setup)
