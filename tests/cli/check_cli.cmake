# cmake -DAPP=path/to/ardimon -DVERSION=x.y.z -P check_cli.cmake
#
# Runs the program with each case's arguments and environment and fails
# unless it ends with the case's status and its output holds the case's
# texts (and, where given, is exactly one line).
cmake_minimum_required(VERSION 3.25)

set(failures "")

# check(NAME STATUS n STREAM stdout|stderr [ONE_LINE] ARGS ... ENV ... EXPECT ...)
function(check name)
  cmake_parse_arguments(ARG "ONE_LINE" "STATUS;STREAM" "ARGS;ENV;EXPECT" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${APP} ${ARG_ARGS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(ARG_STREAM STREQUAL "stdout")
    set(text "${out}")
    set(other "${err}")
  else()
    set(text "${err}")
    set(other "${out}")
  endif()
  set(problems "")
  if(NOT status STREQUAL ARG_STATUS)
    string(APPEND problems " status ${status}, not ${ARG_STATUS};")
  endif()
  foreach(expected ${ARG_EXPECT})
    string(FIND "${text}" "${expected}" at)
    if(at LESS 0)
      string(APPEND problems " no \"${expected}\";")
    endif()
  endforeach()
  if(NOT other STREQUAL "")
    string(APPEND problems " unexpected output on the other stream: ${other};")
  endif()
  if(ARG_ONE_LINE)
    string(REGEX MATCHALL "\n" breaks "${text}")
    list(LENGTH breaks lines)
    if(NOT lines EQUAL 1 OR NOT text MATCHES "\n$")
      string(APPEND problems " not one line;")
    endif()
  endif()
  if(problems)
    set(failures "${failures}\n${name}:${problems}\n--- ${ARG_STREAM}:\n${text}" PARENT_SCOPE)
  endif()
endfunction()

# A home of its own, so that the help names a data folder inside it.
string(RANDOM LENGTH 8 tag)
set(home "$ENV{TMPDIR}")
if(home STREQUAL "")
  set(home /tmp)
endif()
set(home "${home}/ardimon-cli-${tag}")

check(version STATUS 0 STREAM stdout ONE_LINE ARGS --version
  EXPECT "Ардимон ${VERSION}")
check(help STATUS 0 STREAM stdout ARGS --help ENV HOME=${home} XDG_DATA_HOME=
  EXPECT "Запуск: ardimon" "--version" "показать версию" "${home}/.local/share/")
check(unknown_option STATUS 2 STREAM stderr ONE_LINE ARGS --verbose
  EXPECT "неизвестный параметр «--verbose»" "ardimon --help")
check(no_display STATUS 1 STREAM stderr ONE_LINE
  ENV --unset=DISPLAY --unset=WAYLAND_DISPLAY HOME=${home} XDG_DATA_HOME=
  EXPECT "не удалось открыть окно" "DISPLAY=не задан")
check(display_gone STATUS 1 STREAM stderr ONE_LINE
  ENV DISPLAY=:97531 --unset=WAYLAND_DISPLAY HOME=${home} XDG_DATA_HOME=
  EXPECT "не удалось открыть окно" "DISPLAY=:97531")
file(REMOVE_RECURSE ${home})

if(failures)
  message(FATAL_ERROR "command line:${failures}")
endif()
