# Installs both libraries, the public headers and a package file: find_package(VrekDaxel) gives Vrek::daxel.

include(CMakePackageConfigHelpers)

set(package_folder ${CMAKE_INSTALL_LIBDIR}/cmake/VrekDaxel)
set_target_properties(vrek_daxel PROPERTIES EXPORT_NAME daxel INSTALL_RPATH $ORIGIN)
set_target_properties(velkor_sim PROPERTIES EXPORT_NAME sim)

install(TARGETS vrek_daxel velkor_sim EXPORT VrekDaxel INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ TYPE INCLUDE)
install(DIRECTORY sim TYPE INCLUDE FILES_MATCHING PATTERN *.h)
install(EXPORT VrekDaxel NAMESPACE Vrek:: FILE VrekDaxelConfig.cmake DESTINATION ${package_folder})

write_basic_package_version_file(VrekDaxelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VrekDaxelConfigVersion.cmake DESTINATION ${package_folder})
