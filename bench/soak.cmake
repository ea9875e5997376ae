# The soak (tavrin-soak): many exchanges against an in-process virtual instrument.
if(NOT TARGET tavrin-soak)
  add_executable(tavrin-soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
  target_link_libraries(tavrin-soak PRIVATE TavrinCommandLib tavrin_sim)
endif()
