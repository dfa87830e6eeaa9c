#!/usr/bin/env bash
# The manual page renders without warnings, as it stands in the source tree,
# and names the version the build sets.
set -euo pipefail
page=$1
version=$2
errors=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$errors" ]; then
  echo "$errors"
  exit 1
fi
MANWIDTH=80 man -l "$page" | grep -q "EXIT STATUS"
grep -q "^\.TH WALSCOPE 1 \"[0-9-]*\" \"walscope $version\"" "$page" || {
  echo "the manual page's version is not $version"
  exit 1
}
