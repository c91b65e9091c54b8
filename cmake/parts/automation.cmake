# The command-line client of the automation server, in the program folder.
add_executable(orderserver-client ${CMAKE_SOURCE_DIR}/sim/host/orderserver_client.cpp)
target_link_libraries(orderserver-client PRIVATE orderserver)
add_dependencies(CVOrderServerZAD orderserver-client)
