# The "TimeZone" folder beside the program: rule files generated from the table of US rules in
# tools/timezone, so that no binary file lives in the repository.
add_executable(make_timezone_files
  ${CMAKE_SOURCE_DIR}/tools/timezone/make_timezone_files.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/TimeZoneInfo.cpp)
target_include_directories(make_timezone_files PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(make_timezone_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(TIMEZONE_FILES)
foreach(zone "New York" "Chicago" "Denver" "Seattle")
  list(APPEND TIMEZONE_FILES "${PROGRAM_DIR}/TimeZone/${zone}" "${PROGRAM_DIR}/TimeZone/${zone} [2007]")
endforeach()
add_custom_command(OUTPUT ${TIMEZONE_FILES}
  COMMAND make_timezone_files ${PROGRAM_DIR}/TimeZone
  DEPENDS make_timezone_files
  COMMENT "Generating the TimeZone rule files"
  VERBATIM)
add_custom_target(timezone_files ALL DEPENDS ${TIMEZONE_FILES})
