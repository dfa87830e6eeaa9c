#!/usr/bin/env bash
# The Debian package built from the build tree holds the tool, its manual page and the README.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! log=$(cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" 2>&1); then
  echo "cpack failed:"
  echo "$log"
  exit 1
fi
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/walscope ./usr/share/man/man1/walscope.1 ./usr/share/doc/walscope/README.md; do
  if ! grep -q " $path\$" <<<"$contents"; then
    echo "missing from $deb: $path"
    echo "$contents"
    exit 1
  fi
done
# Read whole before it is searched: grep -q stops at the first match, and a
# writer still writing then dies of SIGPIPE, which pipefail made a failure
# with no message whenever the machine was slow enough.
fields=$(dpkg-deb -f "$deb" Package Version)
if ! grep -q "^Package: walscope$" <<<"$fields"; then
  echo "the package's fields: $fields"
  exit 1
fi
# save links libcrypto, so the package depends on the library that holds it.
depends=$(dpkg-deb -f "$deb" Depends)
if ! grep -Eq "libssl|libcrypto" <<<"$depends"; then
  echo "the package does not depend on libcrypto's package: Depends: $depends"
  exit 1
fi
