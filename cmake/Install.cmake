# Installs both libraries, the public headers and a package file: find_package(VrekDaxel) gives Vrek::daxel, and
# Vrek::sim, the stand-in platform, for a program that takes its debug output or plays the host.

include(CMakePackageConfigHelpers)

set(package_folder ${CMAKE_INSTALL_LIBDIR}/cmake/VrekDaxel)
# Headers that keep their paths in the tree, such as "sim/debug.h", go below the project's own folder, which Vrek::sim
# puts on the include path. Others of the tree that are installed one day belong there too.
set(VREK_TREE_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vrek_daxel)

set_target_properties(vrek_daxel PROPERTIES EXPORT_NAME daxel INSTALL_RPATH $ORIGIN)
set_target_properties(velkor_sim PROPERTIES EXPORT_NAME sim)
target_include_directories(velkor_sim INTERFACE $<INSTALL_INTERFACE:${VREK_TREE_INCLUDEDIR}>)
# The C++ headers of op packages (oketa/, vrek/op_package_tables.h) and of the platform need C++20; C is unaffected.
target_compile_features(vrek_daxel INTERFACE cxx_std_20)
target_compile_features(velkor_sim INTERFACE cxx_std_20)

install(TARGETS vrek_daxel velkor_sim EXPORT VrekDaxel INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ TYPE INCLUDE)
install(DIRECTORY sim DESTINATION ${VREK_TREE_INCLUDEDIR} FILES_MATCHING PATTERN *.h)
install(EXPORT VrekDaxel NAMESPACE Vrek:: FILE VrekDaxelConfig.cmake DESTINATION ${package_folder})

write_basic_package_version_file(VrekDaxelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VrekDaxelConfigVersion.cmake DESTINATION ${package_folder})
