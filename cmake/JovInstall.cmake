# Install rules and the CMake package of libJovClient (find_package(JovClient)).
#
# Components:
#   client     libJovClient.so, its public header JovClient.h (with JovTypes.h), IJovHalWrapper.h
#              (the service interface a host may implement itself), the package files
#              and libjovplatform.so, which libJovClient.so needs at run time off-Android (it is the
#              host build's binder, libfmq and liblog); imported target JovClient::JovClient.
#   simulator  what a host process needs to test its own code against the simulated service:
#              the stand-in's headers (include/jovplatform) and the fake service libjovtesting.so
#              with its headers (include/jovtesting), and AidlJovHalWrapper.h (the binder wrapper,
#              whose header needs the stand-in's); imported targets JovClient::jovplatform and
#              JovClient::jovtesting. Needs the client component.
#
#   cmake --install <build> --prefix <dir>                        both
#   cmake --install <build> --prefix <dir> --component client     the library alone
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_filename_component(JOV_INSTALL_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(JOV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/JovClient)

# The installed libraries find libjovplatform.so beside themselves.
set_target_properties(JovClient jovtesting PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS JovClient EXPORT JovClientTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
install(FILES ${JOV_INSTALL_ROOT}/client/JovClient.h ${JOV_INSTALL_ROOT}/hal/JovTypes.h
    ${JOV_INSTALL_ROOT}/hal/IJovHalWrapper.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT client)
install(FILES ${JOV_INSTALL_ROOT}/hal/AidlJovHalWrapper.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT simulator)

install(TARGETS jovplatform EXPORT JovClientSimulatorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
install(TARGETS jovtesting EXPORT JovClientSimulatorTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulator)
install(DIRECTORY ${JOV_INSTALL_ROOT}/platform/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jovplatform COMPONENT simulator
    FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${JOV_INSTALL_ROOT}/testing/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/jovtesting COMPONENT simulator
    FILES_MATCHING PATTERN "*.h")

install(EXPORT JovClientTargets NAMESPACE JovClient::
    DESTINATION ${JOV_INSTALL_CMAKEDIR} COMPONENT client)
install(EXPORT JovClientSimulatorTargets NAMESPACE JovClient::
    DESTINATION ${JOV_INSTALL_CMAKEDIR} COMPONENT simulator)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/JovClientConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/JovClientConfig.cmake
    INSTALL_DESTINATION ${JOV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/JovClientConfigVersion.cmake
    VERSION ${JovClient_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/JovClientConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/JovClientConfigVersion.cmake
    DESTINATION ${JOV_INSTALL_CMAKEDIR} COMPONENT client)
