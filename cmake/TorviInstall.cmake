# cmake --install: the library with its soname links, the header, a CMake package
# (find_package(TorviPeripheral) gives TorviPeripheral::TorviPeripheral) and a pkg-config file
# (torvi-peripheral). Components: runtime (the library), dev (header, links, package files),
# tools (programs, man pages, udev rules).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TORVI_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "udev rules folder, relative to the prefix")
set(TORVI_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TorviPeripheral)

install(TARGETS TorviPeripheral EXPORT TorviPeripheralTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/TorviPeripheral.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev)
install(EXPORT TorviPeripheralTargets NAMESPACE TorviPeripheral:: DESTINATION ${TORVI_CMAKE_PACKAGE_DIR}
    COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TorviPeripheralConfig.cmake.in
    ${CMAKE_BINARY_DIR}/TorviPeripheralConfig.cmake INSTALL_DESTINATION ${TORVI_CMAKE_PACKAGE_DIR})
# One soname, one major version: 0.x releases keep the ABI of libTorviPeripheral.so.0.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TorviPeripheralConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TorviPeripheralConfig.cmake ${CMAKE_BINARY_DIR}/TorviPeripheralConfigVersion.cmake
    DESTINATION ${TORVI_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The pkg-config file names the prefix the tree is installed under, which "cmake --install --prefix"
# decides only at install time.
set(TORVI_PC_PREFIX "@TORVI_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/torvi-peripheral.pc.in ${CMAKE_BINARY_DIR}/torvi-peripheral.pc.in @ONLY)
install(CODE "
  set(TORVI_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/torvi-peripheral.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_BINARY_DIR}/torvi-peripheral.pc.in\" \"\${pc}\" @ONLY)
  " COMPONENT dev)

if(TARGET torvi)
  install(TARGETS torvi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET torvi-sim)
  install(TARGETS torvi-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/udev/60-torvi.rules DESTINATION ${TORVI_UDEV_RULES_DIR}
    COMPONENT tools)
set(TORVI_MAN_PAGES torvi printer_command_tool)
if(TARGET torvi-sim)
  list(APPEND TORVI_MAN_PAGES torvi-sim)
endif()
if(NOT TORVI_QEV_IS_STANDIN)
  list(APPEND TORVI_MAN_PAGES paper_sensor_calibration)
endif()
foreach(page IN LISTS TORVI_MAN_PAGES)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
  endif()
endforeach()
