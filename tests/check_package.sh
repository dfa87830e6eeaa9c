#!/usr/bin/env bash
# The Debian package built from the build tree holds the tool, its manual page and the README.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/walscope ./usr/share/man/man1/walscope.1 ./usr/share/doc/walscope/README.md; do
  if ! grep -q " $path\$" <<<"$contents"; then
    echo "missing from $deb: $path"
    echo "$contents"
    exit 1
  fi
done
dpkg-deb -f "$deb" Package Version | grep -q "Package: walscope"
# save links libcrypto, so the package depends on the library that holds it.
depends=$(dpkg-deb -f "$deb" Depends)
if ! grep -Eq "libssl|libcrypto" <<<"$depends"; then
  echo "the package does not depend on libcrypto's package: Depends: $depends"
  exit 1
fi
