# Install rules, package config, pkg-config file, version resource and the MSVC import library.
# Included from src/CMakeLists.txt, so TavrinCommandLib and TAVRIN_DEF_FILE are in scope.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavrinCommandLib)
set(TAVRIN_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)

# Consumers see Tavrin::CommandLib, the same name as the alias inside this build.
set_target_properties(TavrinCommandLib PROPERTIES EXPORT_NAME CommandLib)
install(TARGETS TavrinCommandLib EXPORT TavrinCommandLibTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/TavrinCommandLib.h
              ${PROJECT_SOURCE_DIR}/include/TavrinCommandLibTables.h
              ${PROJECT_BINARY_DIR}/include/TavrinCommandLibVersion.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The export set carries no absolute paths, so an unpacked archive works wherever it lands.
install(EXPORT TavrinCommandLibTargets NAMESPACE Tavrin::
        DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavrinCommandLibConfig.cmake.in
  ${TAVRIN_GENERATED_DIR}/TavrinCommandLibConfig.cmake INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
# The generated version file also refuses a consumer of the other pointer size.
write_basic_package_version_file(${TAVRIN_GENERATED_DIR}/TavrinCommandLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${TAVRIN_GENERATED_DIR}/TavrinCommandLibConfig.cmake
              ${TAVRIN_GENERATED_DIR}/TavrinCommandLibConfigVersion.cmake
        DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT Development)

if(WIN32)
  set(TAVRIN_DLL_NAME ${TAVRIN_LIBRARY_NAME}.dll)
  configure_file(${PROJECT_SOURCE_DIR}/src/exports/version.rc.in
                 ${TAVRIN_GENERATED_DIR}/version.rc @ONLY)
  enable_language(RC)
  target_sources(TavrinCommandLib PRIVATE ${TAVRIN_GENERATED_DIR}/version.rc)

  # MSVC's link.exe wants a .lib; dlltool makes one from the same .def the DLL is linked with.
  # On i686 dlltool gives every symbol the target's leading underscore (_Open, __imp__Open),
  # which is what MSVC looks for from a __cdecl declaration, while the name imported from the
  # DLL stays the undecorated Open it exports.
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES ${TAVRIN_MINGW_PREFIX}-dlltool dlltool REQUIRED)
  endif()
  set(TAVRIN_MSVC_IMPLIB_NAME ${TAVRIN_LIBRARY_NAME}.lib)
  set(TAVRIN_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/src/${TAVRIN_MSVC_IMPLIB_NAME})
  # A relative output keeps the build path out of the archive's member names.
  set(TAVRIN_DLLTOOL_COMMAND ${CMAKE_DLLTOOL} --deterministic-libraries -d ${TAVRIN_DEF_FILE}
                             -D ${TAVRIN_DLL_NAME} -l ${TAVRIN_MSVC_IMPLIB_NAME})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    list(APPEND TAVRIN_DLLTOOL_COMMAND -m i386:x86-64)
    set(TAVRIN_SAFESEH_COMMAND)
  else()
    list(APPEND TAVRIN_DLLTOOL_COMMAND -m i386)
    # Visual Studio links x86 programs with /SAFESEH, which refuses objects without @feat.00
    # bit 0; dlltool's have none, and import stubs hold no handlers, so the bit is true.
    if(NOT CMAKE_OBJCOPY)
      find_program(CMAKE_OBJCOPY NAMES ${TAVRIN_MINGW_PREFIX}-objcopy objcopy REQUIRED)
    endif()
    set(TAVRIN_SAFESEH_COMMAND COMMAND ${CMAKE_OBJCOPY} --add-symbol @feat.00=1,local
                               ${TAVRIN_MSVC_IMPLIB_NAME})
  endif()
  add_custom_command(TARGET TavrinCommandLib POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f ${TAVRIN_MSVC_IMPLIB_NAME}
    COMMAND ${TAVRIN_DLLTOOL_COMMAND}
    ${TAVRIN_SAFESEH_COMMAND}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/src
    BYPRODUCTS ${TAVRIN_MSVC_IMPLIB}
    COMMENT "Making the MSVC import library ${TAVRIN_MSVC_IMPLIB_NAME}"
    VERBATIM)
  install(FILES ${TAVRIN_MSVC_IMPLIB} ${TAVRIN_DEF_FILE}
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
else()
  # A prefix relative to the .pc file keeps pkg-config right wherever the tree is unpacked.
  file(RELATIVE_PATH TAVRIN_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" TAVRIN_PC_TO_PREFIX "${TAVRIN_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrincommandlib.pc.in
                 ${TAVRIN_GENERATED_DIR}/tavrincommandlib.pc @ONLY)
  install(FILES ${TAVRIN_GENERATED_DIR}/tavrincommandlib.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endif()

# The tools are defined after src/, so their rules wait for the end of the top-level file.
function(tavrin_install_tools)
  foreach(tool tavrinctl tavrin-sim)
    if(TARGET ${tool})
      if(NOT WIN32)
        set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
      endif()
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tavrin_install_tools)
