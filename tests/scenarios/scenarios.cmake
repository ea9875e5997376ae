# The exchange scenarios, written once (every *_test.cpp here): natively they are part of
# pty_tests (tests/pty), against an instrument of the test's own on a pty; under Wine each file
# is a test of tavrin_wine_scenario_test (tests/wine), against a tavrin-sim behind a COM port.
# Either way the scenario drives its instrument through the simulator's control channel.
set(TAVRIN_SCENARIO_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB TAVRIN_SCENARIOS CONFIGURE_DEPENDS ${TAVRIN_SCENARIO_DIR}/*_test.cpp)
list(SORT TAVRIN_SCENARIOS)
set(TAVRIN_SCENARIO_SUPPORT ${TAVRIN_SCENARIO_DIR}/instrument.cpp
                            ${TAVRIN_SCENARIO_DIR}/instrument.h)
