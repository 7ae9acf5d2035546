# tessel_module(name [DEPS module...] [LIBS target...] [PUBLIC header...])
# Declares src/<name>/ as one static library, tessel_<name>. A module's public
# headers are <name>/<name>.hpp and the ones it lists under PUBLIC; every other
# header of it is internal, for its own sources only. Its sources may include
# the public headers of the modules in DEPS and nothing else of ours, and may not
# name another module's detail namespace ("capabilities::detail", in code or in
# a comment). A source that breaks either rule fails the configure step, so the
# module graph declared with these calls stays the truth. Every source read is a
# configure dependency: a build after an edit configures again and fails there.
set(TESSEL_ALL_MODULES "")

function(tessel_check_sources name dir allowed)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.hpp ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(f IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/([^\"]*)\".*" "\\1;\\2" parts "${line}")
      list(GET parts 0 inc)
      list(GET parts 1 header)
      if(inc STREQUAL name)
        continue()
      endif()
      if(NOT inc IN_LIST allowed)
        message(FATAL_ERROR "${f}: module '${name}' may not include '${inc}/' (allowed: ${allowed})")
      endif()
      get_property(public GLOBAL PROPERTY TESSEL_PUBLIC_${inc})
      if(NOT header IN_LIST public)
        message(FATAL_ERROR "${f}: '${inc}/${header}' is internal to module '${inc}' "
          "(its public headers: ${public})")
      endif()
    endforeach()

    file(STRINGS ${f} lines REGEX "[A-Za-z_]+::detail")
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "[A-Za-z_]+::detail([^A-Za-z0-9_]|$)" uses "${line}")
      foreach(use IN LISTS uses)
        string(REGEX REPLACE "::detail.*" "" ns "${use}")
        string(REGEX REPLACE "_$" "" module "${ns}")  # export_ is the export module
        if(module STREQUAL name OR NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${module})
          continue()
        endif()
        message(FATAL_ERROR "${f}: module '${name}' names '${ns}::detail', the internals of "
          "module '${module}': use its public functions")
      endforeach()
    endforeach()
  endforeach()
endfunction()

function(tessel_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;PUBLIC" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")  # a program's entry point is no library source
  set(target tessel_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
    target_compile_options(${target} PRIVATE ${TESSEL_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${target} ${scope} tessel_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} ${scope} ${M_LIBS})
  endif()
  set_property(GLOBAL PROPERTY TESSEL_PUBLIC_${name} ${name}.hpp ${M_PUBLIC})
  set(TESSEL_ALL_MODULES ${TESSEL_ALL_MODULES} ${target} PARENT_SCOPE)
  tessel_check_sources(${name} src/${name} "${M_DEPS}")
endfunction()

# tessel_module_programs(<glob> <name-regex> <out-var>)
# Makes one executable per source matching <glob> in the current folder, named
# after the file and linked with the module its name gives (the first group of
# <name-regex>: "bench_([a-z]+)" makes bench_mcp.cpp link tessel_mcp). The
# target names are returned in <out-var>.
function(tessel_module_programs glob regex out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${glob})
  set(made "")
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "^${regex}.*" "\\1" module ${stem})
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE tessel_${module})
    list(APPEND made ${stem})
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
