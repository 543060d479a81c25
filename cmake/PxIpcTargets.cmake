# Helpers shared by the folders' CMakeLists.

# pxipc_object_library(<name> DEPENDS <targets...>)
# An object library of every .cpp in the calling folder. Other folders' object libraries
# go in DEPENDS; because objects of an object library reach only its direct dependents,
# executables and the shared library link ${PXIPC_INTERNAL_LIBS} (all of them) instead.
function(pxipc_object_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} OBJECT ${sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  set(PXIPC_INTERNAL_LIBS ${PXIPC_INTERNAL_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# pxipc_standin_library(<name> DEPENDS <targets...>)
# A stand-in for one of the product family's closed shared libraries, built from every
# .cpp in the calling folder. Its public header lives in the folder's include/.
function(pxipc_standin_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} SHARED ${sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  # The stand-ins are whole libraries of their own: everything they declare is exported.
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
endfunction()
