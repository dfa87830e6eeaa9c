#!/usr/bin/env bash
# The manual page renders without warnings.
set -euo pipefail
page=$1
errors=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$errors" ]; then
  echo "$errors"
  exit 1
fi
MANWIDTH=80 man -l "$page" | grep -q "EXIT STATUS"
