# Run after Tavrin.Tests.exe is built: writes OUTPUT, which CTest includes (TEST_INCLUDE_FILES),
# with one test per group that `Tavrin.Tests.exe --list` prints, so a new group needs no edit
# here. A line is the group's name and what it needs: "lab" is the network suite's netlab
# server, and such a group is left out when LAB_FILE is empty (no network suite in this build);
# "usb" runs the group inside FAKE_USB (a machine with one USB adapter, tavrin-sim behind it).
# Variables: MONO PROGRAM OUTPUT HEADER TABLES SIM VERSION LIBRARY_DIR LAB_FILE PYTHON FAKE_USB.

execute_process(COMMAND ${MONO} ${PROGRAM} --list RESULT_VARIABLE rc OUTPUT_VARIABLE listed
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0 OR listed STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --list failed (${rc}): ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listed}")
set(tests "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  separate_arguments(needs UNIX_COMMAND "${line}")
  list(POP_FRONT needs group)
  set(arguments "--header [==[${HEADER}]==] --tables [==[${TABLES}]==] --sim [==[${SIM}]==]")
  string(APPEND arguments " --version ${VERSION}")
  set(fixture "")
  set(wrapper "")
  foreach(need IN LISTS needs)
    if(need STREQUAL "lab")
      if(LAB_FILE STREQUAL "")
        set(group "")
      endif()
      string(APPEND arguments " --lab-file [==[${LAB_FILE}]==]")
      set(fixture " FIXTURES_REQUIRED network_lab")
    elseif(need STREQUAL "usb")
      set(wrapper "[==[${PYTHON}]==] [==[${FAKE_USB}]==] --sim [==[${SIM}]==] -- ")
    else()
      message(FATAL_ERROR "${PROGRAM} --list: group '${group}' needs '${need}', which this "
                          "script does not know")
    endif()
  endforeach()
  if(group STREQUAL "")
    continue()
  endif()
  string(APPEND tests
    "add_test(dotnet_${group} ${wrapper}[==[${MONO}]==] --debug [==[${PROGRAM}]==] ${arguments} ${group})\n"
    "set_tests_properties(dotnet_${group} PROPERTIES TIMEOUT 120${fixture}\n"
    "  ENVIRONMENT [==[LD_LIBRARY_PATH=${LIBRARY_DIR}]==])\n")
endforeach()
file(WRITE "${OUTPUT}" "${tests}")
