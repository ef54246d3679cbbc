# cmake -DBUILD_DIR=... -DPREFIX=... -DWITH_PROGRAM=0|1 -DIDENTIFIER=...
#       [-DVALIDATE=desktop-file-validate] [-DAPPSTREAMCLI=appstreamcli]
#       [-DICON_SIZES="16;24;..."] [-DLOADABLE_BACKENDS=ON|OFF] -P check_install.cmake
#
# Installs the build tree into PREFIX (emptied first) and fails unless every
# installed file is where the desktop and the program look for it, and the
# desktop entry and the metainfo pass their validators.
cmake_minimum_required(VERSION 3.25)

function(fail text)
  message(FATAL_ERROR "install check: ${text}")
endfunction()

function(expect_file path)
  if(NOT EXISTS ${PREFIX}/${path} OR IS_DIRECTORY ${PREFIX}/${path})
    fail("${path} was not installed")
  endif()
endfunction()

# Whole lines are compared as text: the entry's values contain ";", which a
# CMake list would split.
function(expect_line file line)
  file(READ ${PREFIX}/${file} text)
  string(FIND "\n${text}" "\n${line}\n" at)
  if(at LESS 0)
    fail("${file} has no line \"${line}\"")
  endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  fail("cmake --install ended with ${status}")
endif()

# The program tries new model files in it, from its own folder.
expect_file(bin/ardimon-backend-probe)
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${PREFIX}/bin/ardimon-backend-probe
  UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  fail("bin/ardimon-backend-probe needs libraries that cannot be found: ${unresolved}")
endif()

if(WITH_PROGRAM)
  expect_file(bin/ardimon)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${PREFIX}/bin/ardimon
    RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
  if(unresolved)
    fail("bin/ardimon needs libraries that cannot be found: ${unresolved}")
  endif()
endif()

set(desktop share/applications/ardimon.desktop)
expect_file(${desktop})
foreach(line "[Desktop Entry]" "Type=Application" "Name=Ардимон" "Exec=ardimon" "Icon=ardimon"
    "Categories=Office;Utility;")
  expect_line(${desktop} "${line}")
endforeach()
if(VALIDATE)
  # Its hints (two main categories) are advice; only errors fail.
  execute_process(COMMAND ${VALIDATE} ${PREFIX}/${desktop} RESULT_VARIABLE status
    OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT status EQUAL 0)
    fail("${desktop} does not validate: ${report}")
  endif()
endif()

set(icon share/icons/hicolor/scalable/apps/ardimon.svg)
expect_file(${icon})
file(READ ${PREFIX}/${icon} svg)
if(NOT svg MATCHES "^<svg ")
  fail("${icon} is not an SVG image")
endif()

foreach(size ${ICON_SIZES})
  set(png share/icons/hicolor/${size}x${size}/apps/ardimon.png)
  expect_file(${png})
  # The PNG header's width field: big-endian, 16 bytes in.
  file(READ ${PREFIX}/${png} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 32 8 width_hex)
  math(EXPR width "0x${width_hex}")
  if(NOT width EQUAL size)
    fail("${png} is ${width} pixels wide")
  endif()
endforeach()

set(metainfo share/metainfo/${IDENTIFIER}.metainfo.xml)
expect_file(${metainfo})
file(READ ${PREFIX}/${metainfo} text)
foreach(part "<summary xml:lang=\"ru\">" "<caption xml:lang=\"ru\">"
    "<launchable type=\"desktop-id\">ardimon.desktop</launchable>")
  string(FIND "${text}" "${part}" at)
  if(at LESS 0)
    fail("${metainfo} has no ${part}")
  endif()
endforeach()
if(APPSTREAMCLI)
  execute_process(COMMAND ${APPSTREAMCLI} validate --no-net --pedantic ${PREFIX}/${metainfo}
    RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
  if(NOT status EQUAL 0)
    fail("${metainfo} does not validate: ${report}")
  endif()
endif()

if(LOADABLE_BACKENDS)
  file(GLOB variants ${PREFIX}/lib/ardimon/libggml-cpu-*.so)
  list(LENGTH variants count)
  if(count LESS 2)
    fail("lib/ardimon holds ${count} CPU backends, not one per instruction-set level")
  endif()
  expect_file(lib/ardimon/libllama.so.0)
endif()

set(readme share/ardimon/models/README.txt)
expect_file(${readme})
file(READ ${PREFIX}/${readme} text)
foreach(name model-s.gguf model-m.gguf embed.gguf)
  string(FIND "${text}" "${name}" at)
  if(at LESS 0)
    fail("${readme} does not name ${name}")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
