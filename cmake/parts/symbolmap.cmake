# The broker-root map for the simulated broker's symbols, beside the program.
configure_file(${CMAKE_SOURCE_DIR}/sim/broker/futureroot.ini ${PROGRAM_DIR}/futureroot.ini COPYONLY)
