# cmake --install: the shared library, its exported headers, the stand-ins of the closed
# libraries that it loads, and a package configuration, so that a host's project says
#   find_package(PxIPCServer REQUIRED)
#   target_link_libraries(my-host PRIVATE PxIPCServer::PxIPCServer)
include(CMakePackageConfigHelpers)

# The library finds the stand-ins beside itself wherever the tree is installed.
set_target_properties(PxIPCServer PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(PxServicesCore CvSSOServices CvPXSDKLog PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS PxIPCServer EXPORT PxIPCServerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS PxServicesCore CvSSOServices CvPXSDKLog LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/PxIPCServer DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(PXIPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PxIPCServer)
install(EXPORT PxIPCServerTargets NAMESPACE PxIPCServer:: DESTINATION ${PXIPC_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PxIPCServerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/PxIPCServerConfig.cmake INSTALL_DESTINATION ${PXIPC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PxIPCServerConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PxIPCServerConfig.cmake ${PROJECT_BINARY_DIR}/PxIPCServerConfigVersion.cmake
  DESTINATION ${PXIPC_CMAKE_DIR})
