# Run by `cmake --install` (the prefix is known only then: --prefix may move
# the tree): writes the systemd user unit of the service and the desktop
# entry of the application. Both name their program by its installed path and
# start it with KELTO_ROOT set to the prefix, under which the install places
# the system's own files (libraries, tools, presets).
#
# Set by the caller: KELTO_LAUNCH_TEMPLATES (folder of the two .in files),
# KELTO_LAUNCH_BINDIR, KELTO_LAUNCH_DATADIR. From cmake --install:
# CMAKE_INSTALL_PREFIX and the DESTDIR environment variable.

# CheckPrefix.cmake has refused a prefix these files cannot name.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
get_filename_component(_prefix "${_prefix}" ABSOLUTE)
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")

if(IS_ABSOLUTE "${KELTO_LAUNCH_BINDIR}")
  set(_bin "${KELTO_LAUNCH_BINDIR}")
elseif(_prefix STREQUAL "/")
  set(_bin "/${KELTO_LAUNCH_BINDIR}")
else()
  set(_bin "${_prefix}/${KELTO_LAUNCH_BINDIR}")
endif()

# One double-quoted word of a unit file: backslash and quote escaped, a
# percent sign doubled (it starts a specifier). In the arguments of a command
# (not in an assignment) systemd also expands variables: there a dollar sign
# is doubled.
function(_kelto_unit_word out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
function(_kelto_unit_argument out text)
  string(REPLACE "$" "$$" text "${text}")
  _kelto_unit_word(text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One double-quoted argument of a desktop entry's Exec line: the quoting rule
# escapes backslash, quote, backquote and dollar; the entry's string rule then
# escapes every backslash once more; a percent sign is doubled (field codes).
function(_kelto_desktop_argument out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

_kelto_unit_word(KELTO_UNIT_ROOT "KELTO_ROOT=${_prefix}")
if(_bin MATCHES "=")
  message(FATAL_ERROR "The programs' folder \"${_bin}\" holds \"=\": the unit and the desktop entry start them "
                      "through env, which would take the path for a variable assignment.")
endif()
_kelto_unit_argument(KELTO_UNIT_PROGRAM "${_bin}/KeltoLoop")
_kelto_desktop_argument(KELTO_DESKTOP_ROOT "KELTO_ROOT=${_prefix}")
_kelto_desktop_argument(KELTO_DESKTOP_PROGRAM "${_bin}/KeltoJk")

# systemd looks for user units of a package in lib/systemd/user, never in a
# multiarch library folder.
set(_unit "$ENV{DESTDIR}${_prefix}/lib/systemd/user/keltoloop.service")
if(IS_ABSOLUTE "${KELTO_LAUNCH_DATADIR}")
  set(_desktop "$ENV{DESTDIR}${KELTO_LAUNCH_DATADIR}/applications/kelto-jk.desktop")
else()
  set(_desktop "$ENV{DESTDIR}${_prefix}/${KELTO_LAUNCH_DATADIR}/applications/kelto-jk.desktop")
endif()
string(REPLACE "//" "/" _unit "${_unit}")
string(REPLACE "//" "/" _desktop "${_desktop}")

foreach(_pair "keltoloop.service.in|${_unit}" "kelto-jk.desktop.in|${_desktop}")
  string(FIND "${_pair}" "|" _bar)
  string(SUBSTRING "${_pair}" 0 ${_bar} _template)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_pair}" ${_bar} -1 _target)
  file(READ "${KELTO_LAUNCH_TEMPLATES}/${_template}" _text)
  string(CONFIGURE "${_text}" _text @ONLY)
  message(STATUS "Installing: ${_target}")
  file(WRITE "${_target}" "${_text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_target}")
endforeach()
