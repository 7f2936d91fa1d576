# Precompiled headers: with TAV_PCH on, the third-party headers that most sources include
# (the standard library, Asio and Beast, nlohmann's JSON, fmt, GoogleTest, Qt) are parsed
# once per kind of target into a precompiled header, which every target of that kind
# reuses; a cold build then spends far less of its time reading the same headers again.
# scripts/build turns it on with TAV_UNITY. Off, every source still compiles on its own
# (include what you use): a precompiled header would hide a missing include.
#
# tav_precompiled_headers() runs once every target is defined (the end of the top-level
# CMakeLists.txt) and applies to every C++ target of the tree, also those added later.
# A precompiled header is used only with the compiler settings it was made with: clang
# refuses it when position-independent code, a sanitizer's coverage, the optimization level
# or a macro's value differ. So targets are grouped by what they link and how they compile,
# and each group gets a target of its own, tav_pch_<group>, that makes the header with just
# those settings; the group's targets reuse it. Definitions of a target's own that carry no
# value (QT_NO_KEYWORDS) change what the headers declare, so they make a group of their
# own; definitions with a value (paths, names) are the target's business only.
# A target with the property TAV_NO_PCH set goes without.
include_guard(GLOBAL)

option(TAV_PCH "Precompile the third-party headers most sources include (shorter cold builds)" OFF)

set(TAV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <deque>
  <filesystem> <fstream> <functional> <future> <list> <map> <memory> <mutex> <optional> <random>
  <regex> <set> <sstream> <string> <string_view> <thread> <unordered_map> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/executor_work_guard.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
set(TAV_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# Per Qt module: the headers of it that the sources include most.
set(TAV_PCH_Qt6_Core_HEADERS <QtCore/QObject> <QtCore/QString> <QtCore/QUrl> <QtCore/QVariant>
  <QtCore/QMetaType> <QtCore/QPointer> <QtCore/QTimer> <QtCore/QJsonObject> <QtCore/QJsonArray>
  <QtCore/QJsonDocument> <QtCore/QCoreApplication>)
set(TAV_PCH_Qt6_Gui_HEADERS <QtGui/QGuiApplication> <QtGui/QImage> <QtGui/QPainter>)
set(TAV_PCH_Qt6_Qml_HEADERS <QtQml/QQmlEngine> <QtQml/QQmlContext>)
set(TAV_PCH_Qt6_Quick_HEADERS <QtQuick/QQuickItem> <QtQuick/QQuickWindow>)
set(TAV_PCH_Qt6_Widgets_HEADERS <QtWidgets/QApplication>)
# Qt's test library stays out: its headers decide by each target's own definitions
# (QT_TESTCASE_BUILDDIR, QT_TESTCASE_SOURCEDIR) how a test finds its data.
set(TAV_PCH_QT_MODULES Core Gui Qml Quick Widgets)
# Libraries whose definitions the headers above see (FMT_SHARED, BOOST_ALL_NO_LIB): every
# group's header is made with them, so that they never differ from a target's.
set(TAV_PCH_COMMON_LINKS fmt::fmt Boost::headers nlohmann_json::nlohmann_json)

# Every target defined in <dir> and the folders below it.
function(tav_pch_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tav_pch_targets_below(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets <target> links, directly or through others (generator expressions other than
# $<LINK_ONLY:...> are left out).
function(tav_pch_linked target out)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(imported ${current} IMPORTED)
      if(NOT imported)
        list(APPEND properties LINK_LIBRARIES)
      endif()
    endif()
    foreach(property IN LISTS properties)
      get_target_property(items ${current} ${property})
      foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(NOT item MATCHES "\\$<" AND TARGET ${item})
          get_target_property(aliased ${item} ALIASED_TARGET)
          if(aliased)
            list(APPEND pending ${aliased})
          endif()
          list(APPEND pending ${item})
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements (definitions, include folders) reach <target>'s
# compilation: what it links itself, and what those pass on publicly; what a library only
# links ($<LINK_ONLY:...>, a private dependency) is left out.
function(tav_pch_compiled_with target out)
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending)
  endif()
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current MATCHES "\\$<" OR current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    get_target_property(items ${current} INTERFACE_LINK_LIBRARIES)
    if(items)
      list(APPEND pending ${items})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(tav_precompiled_headers)
  if(NOT TAV_PCH)
    return()
  endif()
  tav_pch_targets_below(${PROJECT_SOURCE_DIR} targets)
  get_property(tav_pch_tree_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  set(empty ${CMAKE_BINARY_DIR}/tav_pch/empty.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// The precompiled header's own target compiles nothing else.\n")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(skip ${target} TAV_NO_PCH)
    get_target_property(sources ${target} SOURCES)
    set(cxx FALSE)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cpp|cc|cxx|proto)$")
        set(cxx TRUE)
      endif()
    endforeach()
    if(skip OR NOT cxx OR target MATCHES "^tav_pch_")
      continue()
    endif()

    tav_pch_linked(${target} linked)
    set(key)
    set(links ${TAV_PCH_COMMON_LINKS} tav_warnings)
    set(headers ${TAV_PCH_HEADERS})
    if(TARGET GTest::gtest AND (GTest::gtest IN_LIST linked OR GTest::GTest IN_LIST linked))
      list(APPEND key test)
      list(APPEND links GTest::gtest GTest::gmock)
      list(APPEND headers ${TAV_PCH_TEST_HEADERS})
    endif()
    # Targets that link the same Qt modules share one header of them. The modules a target
    # links are part of the group: each brings a definition (QT_GUI_LIB, QT_WIDGETS_LIB)
    # that the precompiled header carries into every source compiled with it, and sources
    # decide by it what they include.
    set(qt FALSE)
    tav_pch_compiled_with(${target} compiled_with)
    foreach(module IN LISTS TAV_PCH_QT_MODULES)
      if(Qt6::${module} IN_LIST compiled_with)
        set(qt TRUE)
        list(APPEND key qt_${module})
        list(APPEND links Qt6::${module})
        list(APPEND headers ${TAV_PCH_Qt6_${module}_HEADERS})
      endif()
    endforeach()
    # Libraries are position-independent (-fPIC), and so is everything that links Qt;
    # executables are not (the compiler's default).
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(qt OR (pic AND NOT type STREQUAL "EXECUTABLE"))
      set(pic ON)
      list(APPEND key pic)
    else()
      set(pic OFF)
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(NOT options)
      set(options)
    endif()
    set(group_options)
    foreach(option IN LISTS options)
      # The sanitizers of the whole tree are every target's; coverage for the fuzzers is not.
      if(option MATCHES "^-fsanitize=" AND NOT option IN_LIST tav_pch_tree_options)
        list(APPEND group_options ${option})
        string(REGEX REPLACE "^-fsanitize=" "" name "${option}")
        list(APPEND key ${name})
      # A target's own optimization level (__OPTIMIZE__ must match the header's).
      elseif(option MATCHES "^-O[0-3gsz]?$")
        list(APPEND group_options ${option})
        string(SUBSTRING "${option}" 1 -1 name)
        list(APPEND key ${name})
      endif()
    endforeach()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions)
    endif()
    set(group_definitions)
    foreach(definition IN LISTS definitions)
      if(NOT definition MATCHES "[=$]")
        list(APPEND group_definitions ${definition})
        list(APPEND key ${definition})
      endif()
    endforeach()

    string(REPLACE ";" "_" key "${key}")
    string(MAKE_C_IDENTIFIER "${key}" key)
    set(host tav_pch_${key})
    if(host STREQUAL "tav_pch_")
      set(host tav_pch_base)
    endif()
    if(NOT TARGET ${host})
      add_library(${host} OBJECT ${empty})
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ${pic} UNITY_BUILD OFF)
      foreach(link IN LISTS links)
        if(TARGET ${link})
          target_link_libraries(${host} PRIVATE ${link})
        endif()
      endforeach()
      target_compile_options(${host} PRIVATE ${group_options})
      target_compile_definitions(${host} PRIVATE ${group_definitions})
      # The header carries no time stamp: made again from the same headers, it is the same
      # file, and the compiler cache (which hashes it into the key of every source compiled
      # with it) serves those sources again.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${host} PRIVATE -Xclang -fno-pch-timestamp)
      endif()
      # The header is made by the compiler itself, never taken from the cache: it records the
      # absolute path of the file it was made from, in this build tree, and one made in
      # another checkout fails every source compiled with it once that checkout is gone.
      # (So the sources compiled with it hit the cache only in their own checkout.)
      set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER "")
      list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
      list(TRANSFORM headers APPEND ">")
      target_precompile_headers(${host} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()
