#!/bin/sh
# Compiler launcher (CMakeLists.txt): runs the command it is given (ccache with its
# settings, then the compiler). A precompiled header is removed before it is made
# anew: CMake's command for it includes the header itself, so the compiler would
# read the old one, and ccache would key the new one on the old one's bytes, which
# differ from build to build. Every tree then makes it under one key and shares it,
# and with it the entries of every unit that uses it.
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then
    case $argument in *.gch) rm -f -- "$argument" ;; esac
  fi
  previous=$argument
done
exec "$@"
