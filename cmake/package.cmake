# Rota as a CMake package. A service's CMakeLists says `find_package(Rota REQUIRED)` and links
# `Rota::app`, whichever way Rota reaches it:
#  - installed (`cmake --install`): headers under include/rota (the paths stay platform/...,
#    core/..., src/lib/...), the static libraries, and lib/cmake/Rota with the package config, its
#    version file and the exported targets, which find Rota's own dependencies;
#  - taken in with add_subdirectory: the targets exist already, and find_package(Rota) finds a
#    config in the build tree that only says so.

# The in-build config: for examples/hello here, and for a project that added Rota as a subdirectory.
set(ROTA_IN_BUILD_CONFIG_DIR ${PROJECT_BINARY_DIR}/in-build-package)
file(WRITE ${ROTA_IN_BUILD_CONFIG_DIR}/RotaConfig.cmake
     "# Rota is part of this build (add_subdirectory): its targets Rota::... are defined already.\n")
set(Rota_DIR ${ROTA_IN_BUILD_CONFIG_DIR})
if(NOT PROJECT_IS_TOP_LEVEL)
  set(Rota_DIR ${ROTA_IN_BUILD_CONFIG_DIR} PARENT_SCOPE)
endif()

if(NOT ROTA_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
set(ROTA_PACKAGE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Rota)

foreach(folder platform core src/lib)
  get_filename_component(parent ${folder} DIRECTORY)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} DESTINATION ${ROTA_INCLUDE_DESTINATION}/${parent}
          FILES_MATCHING PATTERN "*.h")
endforeach()

install(TARGETS rota_platform rota_core rota_libs rota_app EXPORT RotaTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT RotaTargets NAMESPACE Rota:: DESTINATION ${ROTA_PACKAGE_DESTINATION})

if(TARGET PkgConfig::JEMALLOC)
  set(ROTA_WITH_JEMALLOC ON)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/allocator/jemalloc_conf.cpp DESTINATION ${ROTA_JEMALLOC_CONF_DESTINATION})
else()
  set(ROTA_WITH_JEMALLOC OFF)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/RotaConfig.cmake.in ${PROJECT_BINARY_DIR}/RotaConfig.cmake
                              INSTALL_DESTINATION ${ROTA_PACKAGE_DESTINATION})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RotaConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RotaConfig.cmake ${PROJECT_BINARY_DIR}/RotaConfigVersion.cmake
        DESTINATION ${ROTA_PACKAGE_DESTINATION})
