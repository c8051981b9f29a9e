# Run by `cmake --install` before anything is copied: refuses, with the
# reason, an install prefix under which the tree cannot be laid out or that
# the launch files (LaunchFiles.cmake) cannot name, rather than installing a
# unit or a desktop entry that would not start their programs.
#
# A line break ends a line of either file. An equals sign: both start their
# program through env, which takes any word holding "=" for a variable
# assignment, so the program would never run. A backslash: CMake's own file
# installation reads it as a folder separator and would scatter the tree.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix MATCHES "[\r\n]")
  message(FATAL_ERROR "Install prefix \"${_prefix}\" holds a line break, which the systemd unit and the desktop "
                      "entry cannot name. Choose another prefix; nothing was installed.")
endif()
if(_prefix MATCHES "=")
  message(FATAL_ERROR "Install prefix \"${_prefix}\" holds \"=\": the systemd unit and the desktop entry start "
                      "their programs through env, which would take the program's path for a variable "
                      "assignment. Choose another prefix; nothing was installed.")
endif()
if(_prefix MATCHES "\\\\")
  message(FATAL_ERROR "Install prefix \"${_prefix}\" holds a backslash, which CMake's file installation takes for a "
                      "folder separator. Choose another prefix; nothing was installed.")
endif()
