# cmake -DINPUT=<archive> -DOUTPUT=<archive> -DSECTION=<name> -DOBJCOPY=<objcopy> -DAR=<ar> -DWORK=<dir>
# -P defer_static_init.cmake
#
# Copies the static archive INPUT to OUTPUT with each member's static
# initialisers (.init_array) moved to the section SECTION, which the C
# library does not run at start; the program runs them itself, through the
# linker's __start_SECTION and __stop_SECTION, before it first uses the
# library. The members and their order are kept, so the program links the
# same members it would from INPUT.
# A script run with -P starts with no policies set; take the project's.
cmake_minimum_required(VERSION 3.25)
foreach(var INPUT OUTPUT SECTION OBJCOPY AR WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "defer_static_init.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${AR}" t "${INPUT}" OUTPUT_VARIABLE members RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not list the members of ${INPUT}")
endif()
string(REPLACE "\n" ";" members "${members}")
list(FILTER members EXCLUDE REGEX "^$")
# An archive may hold two members of one name; each is taken out on its own.
list(REMOVE_DUPLICATES members)
execute_process(COMMAND "${AR}" x "${INPUT}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not extract ${INPUT}")
endif()
foreach(member IN LISTS members)
  execute_process(COMMAND "${OBJCOPY}" --rename-section .init_array=${SECTION} "${member}"
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not move the initialisers of ${member} in ${INPUT}")
  endif()
endforeach()
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${AR}" rcs "${OUTPUT}" ${members} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${OUTPUT}")
endif()
file(REMOVE_RECURSE "${WORK}")
