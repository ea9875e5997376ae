# cmake -DWORK=DIR "-DTARGETS=a;b" -P fresh_folders.cmake: empty work folders, one per target.
file(REMOVE_RECURSE ${WORK})
foreach(target IN LISTS TARGETS)
  file(MAKE_DIRECTORY ${WORK}/${target})
endforeach()
