# One static library per subsystem folder, named vn_<folder>, made of every
# .cpp the folder holds (main.cpp, the program's entry point, excepted).
function(vn_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(vn_${name} STATIC ${sources})
    target_include_directories(vn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vn_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vn_${name} INTERFACE)
    target_include_directories(vn_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vn_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A static library that calls up into libraries built on it: link them too,
# and let the linker repeat the cycle that makes.
function(vn_link_back lib)
  target_link_libraries(${lib} PUBLIC ${ARGN})
  foreach(each ${lib} ${ARGN})
    get_target_property(type ${each} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_property(TARGET ${each} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
    endif()
  endforeach()
endfunction()
